// Reading loosely typed JSON (store replies, database rows) without trusting
// its shape.

export type JsonObject = Record<string, unknown>

export function asObject(value: unknown): JsonObject | null {
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as JsonObject) : null
}

export function asText(value: unknown, fallback = ''): string {
  return typeof value === 'string' ? value : fallback
}

export function asNumber(value: unknown, fallback = 0): number {
  if (typeof value === 'number') return Number.isFinite(value) ? value : fallback
  if (typeof value === 'string' && value.trim() !== '') {
    const n = Number(value)
    return Number.isFinite(n) ? n : fallback
  }
  return fallback
}

// The number, or null when there is no finite one (the "missing" reading).
export function asOptionalNumber(value: unknown): number | null {
  const n = asNumber(value, Number.NaN)
  return Number.isNaN(n) ? null : n
}

export function isTrue(value: unknown): boolean {
  return value === true
}

export function asOptionalText(value: unknown): string | null {
  if (value === null || value === undefined) return null
  if (typeof value === 'string') return value
  if (typeof value === 'number' || typeof value === 'boolean') return String(value)
  return null
}

// Product and account ids: only whole numbers JavaScript holds exactly.
export function asSafeId(value: unknown): number | null {
  const n = asOptionalNumber(value)
  return n !== null && Number.isSafeInteger(n) ? n : null
}

export function errorText(failure: unknown): string {
  if (failure instanceof Error) return failure.message
  if (typeof failure === 'string') return failure
  try {
    return String(failure)
  } catch {
    return 'unknown failure'
  }
}
