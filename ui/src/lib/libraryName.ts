// How a library is named on screen and in texts: its name, or its product
// number when the store gave it none (so "Add 1234 to downloads", never
// "Add  to downloads").
export function libraryName(name: string, prodNum: number): string {
  return name.trim() !== '' ? name : String(prodNum)
}
