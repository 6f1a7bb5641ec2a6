// Folder arithmetic on paths as the host gives them: forward slashes, and
// backslashes with drive letters ("C:\Libraries\Strings") where a path was
// typed or stored that way. Nothing here touches the disk.

function lastSeparator(path: string): number {
  return Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'))
}

// The folder that holds `path`: the part before its last slash or
// backslash. A bare name has none (the empty text), a path directly under
// the root gives the root itself, and a drive ("C:") keeps its backslash.
export function parentFolder(path: string): string {
  const at = lastSeparator(path)
  if (at < 0) return ''
  const parent = at === 0 ? path.charAt(0) : path.slice(0, at)
  return parent.endsWith(':') ? `${parent}\\` : parent
}

// `name` inside `folder`, with the folder's own kind of separator.
export function joinPath(folder: string, name: string): string {
  if (folder === '') return name
  const separator = folder.includes('\\') && !folder.includes('/') ? '\\' : '/'
  return folder.endsWith(separator) ? `${folder}${name}` : `${folder}${separator}${name}`
}

// The last component of a path, trailing separators ignored: the folder
// name of an installed library ("/Libraries/Strings/" gives "Strings"). A
// root or the empty text has none.
export function lastComponent(path: string): string {
  const trimmed = path.replace(/[/\\]+$/, '')
  return trimmed.slice(lastSeparator(trimmed) + 1)
}

// Where a library lives after the user picked the folder that should hold
// it: the chosen folder joined with the library's own folder name (taken
// from its current install location). An update unpacks into the folder
// that holds the install location, so storing the chosen folder itself
// would put the update one level too high. Null when the current location
// names no folder.
export function relocatedInstallLocation(chosenFolder: string, installLocation: string): string | null {
  const name = lastComponent(installLocation.trim())
  if (name === '' || /^[A-Za-z]:$/.test(name)) return null
  return joinPath(chosenFolder, name)
}

// The cached cover picture of a product in the application data folder.
export function coverPath(dataDir: string, prodNum: number): string {
  return `${dataDir}/covers/${prodNum}.png`
}
