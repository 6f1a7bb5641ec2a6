import { describe, expect, it } from 'vitest'
import { downloadPercent, extractionPercent, formatBytes, progressLabel } from './format'

describe('formatBytes', () => {
  it.each([
    [0, '0 Bytes'],
    [1, '1 Bytes'],
    [1000, '1000 Bytes'],
    [1023, '1023 Bytes'],
    [1024, '1 KB'],
    [1536, '1.5 KB'],
    [1126, '1.1 KB'],
    [1048576, '1 MB'],
    [1073741824 * 2.25, '2.25 GB'],
    [123456789, '117.74 MB'],
    [2 ** 40, '1 TB'],
    [2 ** 53 + 2, '8 PB'],
    [2 ** 64, '16 EB'],
    [1024 ** 9, '1024 YB'],
    [0.5, '0.5 Bytes'],
    ['1536', '1.5 KB'],
  ])('%s bytes -> %s', (count, text) => {
    expect(formatBytes(count)).toBe(text)
  })

  it('writes what is no size at all as 0 Bytes', () => {
    for (const bad of [-1, -2048, Number.NaN, Number.POSITIVE_INFINITY, 'lots', '', null, undefined, {}, true]) {
      expect(formatBytes(bad)).toBe('0 Bytes')
    }
  })

  it('rounds to the given decimals and drops trailing zeros', () => {
    expect(formatBytes(1500, 0)).toBe('1 KB')
    expect(formatBytes(1500, 3)).toBe('1.465 KB')
    expect(formatBytes(1024 * 1.5, 5)).toBe('1.5 KB')
    expect(formatBytes(1500, -1)).toBe('1 KB')
  })
})

describe('percentages', () => {
  it.each([
    [0, 0, '0.00'],
    [50, 0, '0.00'],
    [0, 100, '0.00'],
    [1, 3, '33.33'],
    [2, 3, '66.67'],
    [100, 100, '100.00'],
    [5, -10, '0.00'],
    ['25', '50', '50.00'],
    [undefined, 100, '0.00'],
    [10, Number.NaN, '0.00'],
    [10, 'big', '0.00'],
  ])('download %s of %s -> %s', (downloaded, size, text) => {
    expect(downloadPercent(downloaded, size)).toBe(text)
  })

  it.each([
    [0, 0, '0.00'],
    [1, 3, '33.33'],
    [3, 4, '75.00'],
    // Below one byte counts as no size at all.
    [0.25, 0.5, '0.00'],
    [1, 1.5, '66.67'],
    [5, -4, '0.00'],
    [null, 8, '0.00'],
  ])('extraction %s of %s -> %s', (extracted, total, text) => {
    expect(extractionPercent(extracted, total)).toBe(text)
  })

  it('labels a download with its percentage and both sizes', () => {
    expect(progressLabel(0, 0)).toBe('0.00% - 0 Bytes of 0 Bytes')
    expect(progressLabel(1536, 6144)).toBe('25.00% - 1.5 KB of 6 KB')
    expect(progressLabel(-5, 'x')).toBe('0.00% - 0 Bytes of 0 Bytes')
  })
})
