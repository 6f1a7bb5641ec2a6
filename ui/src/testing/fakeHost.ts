// A recording stand-in for the host bridge, for unit tests: each command
// answers from a table (a value, a function of the arguments, or a
// rejection), every call is recorded, and events can be sent to the page.
import type { HostEvent, VelmoraBridge } from '../host/bridge'

export type Reply = unknown | ((args: Record<string, unknown>) => unknown)

export class Rejection {
  constructor(readonly reason: unknown) {}
}

export const reject = (reason: unknown) => new Rejection(reason)

export interface Call {
  command: string
  args: Record<string, unknown>
}

export class FakeHost {
  calls: Call[] = []
  replies = new Map<string, Reply>()
  listeners = new Map<string, Set<(event: HostEvent<unknown>) => void>>()
  window = { minimize: 0, close: 0, drags: 0 }
  // When set, listen() throws (the subscription fails).
  failListen = false

  constructor(replies: Record<string, Reply> = {}) {
    for (const [command, reply] of Object.entries(replies)) this.replies.set(command, reply)
  }

  reply(command: string, reply: Reply): this {
    this.replies.set(command, reply)
    return this
  }

  callsOf(command: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.command === command).map((c) => c.args)
  }

  emit(event: string, payload: unknown): void {
    for (const handler of [...(this.listeners.get(event) ?? [])]) handler({ event, payload })
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0
  }

  bridge(): VelmoraBridge {
    // eslint-disable-next-line @typescript-eslint/no-this-alias
    const host = this
    return {
      invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
        host.calls.push({ command, args })
        if (!host.replies.has(command)) {
          // Logging and the dock bar need no answer in most tests.
          if (command === 'log_message' || command === 'set_progress') return Promise.resolve(null as T)
          return Promise.reject(`Command ${command} not found`)
        }
        let reply = host.replies.get(command)
        try {
          if (typeof reply === 'function') reply = (reply as (a: Record<string, unknown>) => unknown)(args)
        } catch (e) {
          return Promise.reject(e)
        }
        if (reply instanceof Rejection) return Promise.reject(reply.reason)
        return Promise.resolve(reply as T)
      },
      listen<T>(event: string, handler: (event: HostEvent<T>) => void): () => void {
        if (host.failListen) throw new Error('cannot listen')
        const set = host.listeners.get(event) ?? new Set()
        host.listeners.set(event, set)
        const entry = handler as (event: HostEvent<unknown>) => void
        set.add(entry)
        return () => {
          set.delete(entry)
        }
      },
      convertFileSrc: (path: string) => `velmora-file://localhost${path}`,
      window: {
        minimize: () => void host.window.minimize++,
        close: () => void host.window.close++,
        startDragging: () => void host.window.drags++,
      },
    }
  }

  // The support-log lines written so far: [level, message].
  logLines(): [unknown, unknown][] {
    return this.callsOf('log_message').map((a) => [a.level, a.message])
  }
}

// Installs a fake host as window.velmora; returns it.
export function installFakeHost(replies: Record<string, Reply> = {}): FakeHost {
  const host = new FakeHost(replies)
  ;(window as { velmora?: unknown }).velmora = host.bridge()
  return host
}

export function removeFakeHost(): void {
  delete (window as { velmora?: unknown }).velmora
}

// The host's meta table and keyring, answering from (and writing to) the
// given maps; spread into the replies of installFakeHost.
export function storedLoginReplies(meta: Record<string, unknown>, keyring: Record<string, string>): Record<string, Reply> {
  return {
    db_get_meta: ({ metaKey }: Record<string, unknown>) =>
      Object.prototype.hasOwnProperty.call(meta, metaKey as string)
        ? { meta_key: metaKey, meta_value: meta[metaKey as string] }
        : null,
    db_set_meta: ({ metaKey, metaValue }: Record<string, unknown>) => {
      meta[metaKey as string] = metaValue
      return null
    },
    get_saved_password: ({ account }: Record<string, unknown>) => keyring[account as string] ?? null,
    set_saved_password: ({ account, password }: Record<string, unknown>) => {
      keyring[account as string] = password as string
      return null
    },
  }
}

// What a component test leaves behind: the mounted component, the fake
// host and whatever was attached to the page. Returns null for the
// test's wrapper variable.
export function clearPage(wrapper: { unmount(): void } | null): null {
  wrapper?.unmount()
  removeFakeHost()
  document.body.replaceChildren()
  return null
}

// Lets pending promise callbacks run.
export async function settle(rounds = 5): Promise<void> {
  for (let i = 0; i < rounds; i++) await new Promise((r) => setTimeout(r, 0))
}
