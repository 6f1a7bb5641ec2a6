import { describe, expect, it } from 'vitest'
import { coverPath, joinPath, lastComponent, parentFolder, relocatedInstallLocation } from './paths'

describe('parentFolder', () => {
  it.each([
    ['/Libraries/Strings', '/Libraries'],
    ['/Libraries', '/'],
    ['/', '/'],
    ['Strings', ''],
    ['', ''],
    ['/Libraries/Strings/', '/Libraries/Strings'],
    ['C:\\Libraries\\Strings', 'C:\\Libraries'],
    ['C:\\Libraries', 'C:\\'],
    ['C:/Libraries', 'C:\\'],
    ['\\Libraries', '\\'],
    ['/home/a b/#1 ?x/Velvet Strings', '/home/a b/#1 ?x'],
    ['/Libs/Strings\\Extra', '/Libs/Strings'],
  ])('of %j is %j', (path, parent) => {
    expect(parentFolder(path)).toBe(parent)
  })
})

describe('joinPath', () => {
  it.each([
    ['', 'Strings.nicnt', 'Strings.nicnt'],
    ['/Libs', 'Strings.nicnt', '/Libs/Strings.nicnt'],
    ['/Libs/', 'Strings.nicnt', '/Libs/Strings.nicnt'],
    ['/', 'Strings.nicnt', '/Strings.nicnt'],
    ['C:\\Libs', 'Strings.nicnt', 'C:\\Libs\\Strings.nicnt'],
    ['C:\\', 'Strings.nicnt', 'C:\\Strings.nicnt'],
    ['C:\\Libs/sub', 'x', 'C:\\Libs/sub/x'],
    ['/Libs\\', 'x', '/Libs\\/x'],
  ])('%j and %j give %j', (folder, name, joined) => {
    expect(joinPath(folder, name)).toBe(joined)
  })
})

describe('the folder of a library chosen for an update', () => {
  it.each([
    // The chosen folder holds the library: its own folder name is kept.
    ['/New', '/Libraries/Velvet Strings', '/New/Velvet Strings'],
    ['/New/', '/Libraries/Velvet Strings/', '/New/Velvet Strings'],
    ['/Libraries', '/Libraries/Velvet Strings', '/Libraries/Velvet Strings'],
    ['D:\\Libs', 'C:\\Old\\Strings', 'D:\\Libs\\Strings'],
    ['/New', 'Strings', '/New/Strings'],
    ['/New', ' /Libraries/Strings ', '/New/Strings'],
    // No folder name to keep.
    ['/New', '/', null],
    ['/New', '', null],
    ['/New', 'C:\\', null],
  ])('%j for a library at %j is %j', (chosen, installLocation, location) => {
    expect(relocatedInstallLocation(chosen, installLocation)).toBe(location)
  })

  it('takes the last component without trailing separators', () => {
    expect(lastComponent('/a/b//')).toBe('b')
    expect(lastComponent('C:\\a\\b\\')).toBe('b')
  })
})

it('puts covers under the data folder', () => {
  expect(coverPath('/data/com.velmora.manager', -7)).toBe('/data/com.velmora.manager/covers/-7.png')
})
