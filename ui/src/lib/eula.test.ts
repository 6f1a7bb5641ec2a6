import { afterEach, describe, expect, it } from 'vitest'
import { installFakeHost, reject, removeFakeHost } from '../testing/fakeHost'
import { agreementDigest, agreementNeeded, checkAgreement, mergeAccepted, storeAcceptance } from './eula'

const D = 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad' // digest of "abc"

afterEach(removeFakeHost)

describe('agreementDigest', () => {
  it.each([
    ['abc', D],
    ['', 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855'],
    ['Grüße — 音', 'c991ccc16fbe95d9eb6021864b06a7f259fd568d88fe951a86ba3adf02d78ea0'],
  ])('hashes the UTF-8 bytes of %j', async (text, digest) => {
    expect(await agreementDigest(text)).toBe(digest)
  })
})

describe('agreementNeeded', () => {
  it.each<[string | null, string, boolean]>([
    [null, D, true],
    ['', D, true],
    ['not json {', D, true],
    [`[${JSON.stringify(D)}]`, D, true],
    ['"accepted"', D, true],
    ['null', D, true],
    [JSON.stringify({ [D]: true }), D, false],
    [JSON.stringify({ old: true, [D]: true }), D, false],
    [JSON.stringify({ [D]: 'true' }), D, true],
    [JSON.stringify({ [D]: 1 }), D, true],
    [JSON.stringify({ [D]: false }), D, true],
    [JSON.stringify({ old: true }), D, true],
    // Without a digest (the text could not be read) it is always asked for.
    ['{"":true}', '', true],
  ])('stored %j, digest %s: needed %s', (stored, digest, needed) => {
    expect(agreementNeeded(stored, digest)).toBe(needed)
  })
})

describe('mergeAccepted', () => {
  it.each<[string | null, string]>([
    [null, `{"${D}":true}`],
    ['[1,2]', `{"${D}":true}`],
    ['not json', `{"${D}":true}`],
    ['"text"', `{"${D}":true}`],
    // Earlier wordings are kept, the new digest goes after them.
    ['{"aaa":true,"bbb":true}', `{"aaa":true,"bbb":true,"${D}":true}`],
    // A digest already present keeps its place.
    [`{"${D}":false,"zzz":true}`, `{"${D}":true,"zzz":true}`],
    // Whatever else the object holds stays as it was.
    ['{"x":{"y":[1,"<b>"]}}', `{"x":{"y":[1,"<b>"]},"${D}":true}`],
    ['{"__proto__":true}', `{"__proto__":true,"${D}":true}`],
  ])('merges into %j', (stored, merged) => {
    expect(mergeAccepted(stored, D)).toBe(merged)
  })
})

describe('checkAgreement', () => {
  it('reads the text and finds it accepted', async () => {
    installFakeHost({ read_eula: 'abc', db_get_meta: { meta_key: 'eula_accepted', meta_value: `{"${D}":true}` } })
    expect(await checkAgreement()).toEqual({ text: 'abc', digest: D, needed: false })
  })

  it('asks for the agreement when a step fails, and writes each failure', async () => {
    const host = installFakeHost({ read_eula: reject('no licence'), db_get_meta: reject('database error: locked') })
    expect(await checkAgreement()).toEqual({ text: '', digest: '', needed: true })
    expect(host.logLines()).toEqual([
      ['EULA ERROR', 'cannot read the agreement: no licence'],
      ['EULA ERROR', 'cannot read the accepted agreement: database error: locked'],
    ])
  })

  it('takes an answer that is not a text as unreadable', async () => {
    const host = installFakeHost({ read_eula: { text: 'abc' }, db_get_meta: null })
    expect((await checkAgreement()).needed).toBe(true)
    expect(host.logLines()).toEqual([['EULA ERROR', 'cannot read the agreement: the agreement is not a text']])
  })
})

describe('storeAcceptance', () => {
  it('reads the stored object again and adds the digest', async () => {
    const host = installFakeHost({ db_get_meta: { meta_value: '{"old":true}' }, db_set_meta: null })
    await storeAcceptance(D)
    expect(host.callsOf('db_set_meta')).toEqual([{ metaKey: 'eula_accepted', metaValue: `{"old":true,"${D}":true}` }])
  })

  it('stores nothing without a digest', async () => {
    const host = installFakeHost({ db_get_meta: null, db_set_meta: null })
    await storeAcceptance('')
    expect(host.calls).toEqual([])
  })

  it('never overwrites earlier acceptances it could not read', async () => {
    const host = installFakeHost({ db_get_meta: reject('database error: busy'), db_set_meta: null })
    await storeAcceptance(D)
    expect(host.callsOf('db_set_meta')).toEqual([])
    expect(host.logLines()).toEqual([['EULA ERROR', 'cannot store the accepted agreement: database error: busy']])
  })

  it('writes a failed store', async () => {
    const host = installFakeHost({ db_get_meta: null, db_set_meta: reject('database error: read-only') })
    await storeAcceptance(D)
    expect(host.logLines()).toEqual([['EULA ERROR', 'cannot store the accepted agreement: database error: read-only']])
  })
})
