import { mount } from '@vue/test-utils'
import { describe, expect, it } from 'vitest'
import MdProgressCircular from './MdProgressCircular.vue'

describe('MdProgressCircular', () => {
  it.each([
    [25, 2.5, 11.25],
    [40, 4, 18],
  ])('draws diameter %d with stroke %d and radius %d', (diameter, stroke, radius) => {
    const w = mount(MdProgressCircular, { props: { diameter } })
    const circumference = 2 * Math.PI * radius
    const svg = w.find('svg')
    expect(svg.attributes('width')).toBe(String(diameter))
    const circle = w.find('circle')
    expect(Number(circle.attributes('stroke-width'))).toBe(stroke)
    expect(Number(circle.attributes('r'))).toBe(radius)
    expect(Number(circle.attributes('cx'))).toBe(diameter / 2)
    const [dash, gap] = circle.attributes('stroke-dasharray')!.split(' ').map(Number)
    expect(dash).toBeCloseTo(0.75 * circumference)
    expect(gap).toBeCloseTo(circumference)
    const animate = w.find('animate')
    expect(animate.attributes('attributeName')).toBe('stroke-dashoffset')
    const [from, to] = animate.attributes('values')!.split(';').map(Number)
    expect(from).toBeCloseTo(0.74 * circumference)
    expect(to).toBeCloseTo(-0.74 * circumference)
    expect(animate.attributes('dur')).toBe('1.333s')
    expect(animate.attributes('calcMode')).toBe('linear')
    expect(animate.attributes('repeatCount')).toBe('indefinite')
  })

  it('is a progress bar named by its label, and hidden without one', () => {
    const named = mount(MdProgressCircular, { props: { label: 'Loading' } })
    expect(named.attributes('role')).toBe('progressbar')
    expect(named.attributes('aria-label')).toBe('Loading')
    expect(named.attributes('aria-hidden')).toBeUndefined()
    const plain = mount(MdProgressCircular)
    expect(plain.attributes('role')).toBeUndefined()
    expect(plain.attributes('aria-hidden')).toBe('true')
    expect(plain.find('svg').attributes('width')).toBe('25')
  })
})
