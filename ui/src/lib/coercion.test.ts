import { describe, expect, it } from 'vitest'
import { asNumber, asObject, asOptionalText, asSafeId, asText, errorText, isTrue } from './coercion'

describe('JSON coercion', () => {
  it.each([
    [{ a: 1 }, { a: 1 }],
    [null, null],
    [[1], null],
    ['x', null],
    [3, null],
    [undefined, null],
  ])('asObject(%j) is %j', (value, expected) => {
    expect(asObject(value)).toEqual(expected)
  })

  it.each([
    ['abc', 'abc'],
    ['', ''],
    [1, 'd'],
    [null, 'd'],
    [{}, 'd'],
  ])('asText(%j, "d") is %j', (value, expected) => {
    expect(asText(value, 'd')).toBe(expected)
  })

  it.each<[unknown, number]>([
    [12, 12],
    [-1.5, -1.5],
    [' 12 ', 12],
    ['42', 42],
    ['1e3', 1000],
    ['0x10', 16],
    ['', 7],
    ['   ', 7],
    ['12abc', 7],
    [Number.NaN, 7],
    [Number.POSITIVE_INFINITY, 7],
    ['Infinity', 7],
    [true, 7],
    [null, 7],
    [undefined, 7],
    [[5], 7],
    [{}, 7],
  ])('asNumber(%j, 7) is %j', (value, expected) => {
    expect(asNumber(value, 7)).toBe(expected)
  })

  it('asNumber defaults to 0', () => {
    expect(asNumber('x')).toBe(0)
  })

  it.each<[unknown, boolean]>([
    [true, true],
    [false, false],
    [1, false],
    ['1', false],
    ['true', false],
    [null, false],
  ])('isTrue(%j) is %j', (value, expected) => {
    expect(isTrue(value)).toBe(expected)
  })

  it.each<[unknown, string | null]>([
    [null, null],
    [undefined, null],
    ['', ''],
    ['a', 'a'],
    [12, '12'],
    [false, 'false'],
    [{}, null],
    [['a'], null],
  ])('asOptionalText(%j) is %j', (value, expected) => {
    expect(asOptionalText(value)).toBe(expected)
  })

  it.each<[unknown, number | null]>([
    [42, 42],
    ['42', 42],
    [-7, -7],
    [1.5, null],
    [2 ** 53, null],
    ['9007199254740993', null],
    ['abc', null],
    [null, null],
    [true, null],
  ])('asSafeId(%j) is %j', (value, expected) => {
    expect(asSafeId(value)).toBe(expected)
  })

  it('errorText takes an error message, else the text form', () => {
    expect(errorText(new Error('boom'))).toBe('boom')
    expect(errorText('host text')).toBe('host text')
    expect(errorText(5)).toBe('5')
  })
})
