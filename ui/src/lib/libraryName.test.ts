import { describe, expect, it } from 'vitest'
import { libraryName } from './libraryName'

describe('libraryName', () => {
  it.each([
    ['Velvet Strings', 'Velvet Strings'],
    // Kept as the store wrote it, spaces included.
    [' Velvet  Strings ', ' Velvet  Strings '],
    ['', '1234'],
    ['   ', '1234'],
  ])('%j reads as %j', (name, shown) => {
    expect(libraryName(name, 1234)).toBe(shown)
  })
})
