// Byte counts and progress percentages as the downloads list writes them.
import { asNumber } from './coercion'

const UNITS = ['Bytes', 'KB', 'MB', 'GB', 'TB', 'PB', 'EB', 'ZB', 'YB']

// A byte count in the largest unit of 1024 that keeps it at 1 or more,
// rounded to `decimals` with trailing zeros dropped: 1536 -> "1.5 KB",
// 1000 -> "1000 Bytes". A count that is no size at all (not a finite
// number, negative) is written as "0 Bytes" rather than "NaN undefined".
export function formatBytes(bytes: unknown, decimals: unknown = 2): string {
  const count = asNumber(bytes, Number.NaN)
  if (!Number.isFinite(count) || count <= 0) return '0 Bytes'
  const places = Math.min(20, Math.max(0, Math.trunc(asNumber(decimals, 2))))
  const index = Math.min(UNITS.length - 1, Math.max(0, Math.floor(Math.log(count) / Math.log(1024))))
  const value = Number.parseFloat((count / Math.pow(1024, index)).toFixed(places))
  return `${value} ${UNITS[index]}`
}

// part / whole x 100 with two decimals; "0.00" when there is no whole to
// measure against or the result is no number.
function percent(part: unknown, whole: number): string {
  if (!(whole > 0)) return '0.00'
  const value = (asNumber(part) / whole) * 100
  return Number.isFinite(value) ? value.toFixed(2) : '0.00'
}

// downloaded / size x 100; "0.00" when the size is 0.
export function downloadPercent(downloaded: unknown, size: unknown): string {
  return percent(downloaded, asNumber(size))
}

// extractedSize / uncompressedSize x 100; "0.00" when the uncompressed size,
// read as a whole number, is 0 (so a size below one byte counts as none).
export function extractionPercent(extractedSize: unknown, uncompressedSize: unknown): string {
  const whole = asNumber(uncompressedSize)
  return Math.trunc(whole) === 0 ? '0.00' : percent(extractedSize, whole)
}

// The label of a downloading row: "12.50% - 1.5 KB of 12 KB".
export function progressLabel(downloaded: unknown, size: unknown): string {
  return `${downloadPercent(downloaded, size)}% - ${formatBytes(downloaded)} of ${formatBytes(size)}`
}
