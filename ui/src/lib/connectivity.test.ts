import { describe, expect, it } from 'vitest'
import { ConnectivityCounter } from './connectivity'

describe('ConnectivityCounter', () => {
  // Each case: the check answers in order, then the counter's state.
  it.each([
    { answers: [], raised: false, failures: 0 },
    { answers: [false, false], raised: false, failures: 2 },
    { answers: [false, false, false], raised: true, failures: 3 },
    { answers: [false, false, false, false], raised: true, failures: 4 },
    // Two failures, then a success: nothing; the next two don't raise it.
    { answers: [false, false, true, false, false], raised: false, failures: 2 },
    { answers: [false, false, true, false, false, false], raised: true, failures: 3 },
    // A raised warning goes at the first success.
    { answers: [false, false, false, true], raised: false, failures: 0 },
  ])('$answers -> raised $raised, $failures failures', ({ answers, raised, failures }) => {
    const counter = new ConnectivityCounter()
    for (const online of answers) counter.step(online)
    expect(counter.raised).toBe(raised)
    expect(counter.failures).toBe(failures)
  })

  it('resets to the start values', () => {
    const counter = new ConnectivityCounter()
    for (let i = 0; i < 3; i++) counter.step(false)
    counter.reset()
    expect(counter).toMatchObject({ raised: false, failures: 0 })
  })
})
