// The collection's sort order, kept in the meta table under
// "sorting_order" (the same key as the sortingOrder preference).
import { dbGetMeta, dbSetMeta } from '../host/commands'
import { asObject } from './coercion'

export type SortOrder = 'purchase' | 'letter'

export const sortOrderKey = 'sorting_order'

// "letter" when stored so; anything else (absent, "Letter", garbage) is
// replaced by "purchase" in the table and answered as "purchase".
export async function readSortOrder(): Promise<SortOrder> {
  const stored = asObject(await dbGetMeta(sortOrderKey))
  const value = stored ? stored.meta_value : undefined
  if (value === 'letter') return 'letter'
  if (value !== 'purchase') await dbSetMeta(sortOrderKey, 'purchase')
  return 'purchase'
}

// Plain code-unit order, case-sensitive: "Zither" comes before "accordion".
export function compareNames(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0
}

// The rows in the order asked for. The host answers newest purchase first,
// so "purchase" keeps the given order; "letter" sorts a copy by name.
export function sortLibraries<T extends { name: string }>(rows: readonly T[], order: SortOrder): T[] {
  if (order !== 'letter') return [...rows]
  // Each name read once (rows may be reactive: every read costs).
  const named = rows.map((row): [string, T] => [row.name, row])
  named.sort((a, b) => compareNames(a[0], b[0]))
  return named.map((entry) => entry[1])
}
