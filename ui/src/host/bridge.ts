// The page's way to the host: `window.velmora`, installed by the host before
// any page script runs. Commands answer a Promise; a failure rejects with
// the host's one failure text. Nothing outside src/host touches it.

export interface HostEvent<T> {
  event: string
  payload: T
}

export interface VelmoraBridge {
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>
  listen<T = unknown>(event: string, handler: (event: HostEvent<T>) => void): () => void
  convertFileSrc(path: string): string
  window: {
    minimize(): void
    close(): void
    startDragging(): void
  }
}

declare global {
  interface Window {
    velmora?: VelmoraBridge
  }
}

export function host(): VelmoraBridge {
  const bridge = window.velmora
  if (!bridge) throw new Error('the host bridge is not available')
  return bridge
}

export function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  // A missing bridge rejects like any other failure instead of throwing.
  try {
    return host().invoke<T>(command, args)
  } catch (reason) {
    return Promise.reject(reason)
  }
}

// Subscribes to a host event. The host's bridge answers the ending function
// directly; it is handed on as a Promise so callers treat every subscription
// alike (and a missing bridge is a rejected subscription).
export function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<() => void> {
  try {
    const off = host().listen<T>(event, (e) => handler(e.payload))
    return Promise.resolve(off)
  } catch (reason) {
    return Promise.reject(reason)
  }
}

// A failure answer is a text; anything else thrown (a bridge fault) is
// turned into one.
export function failureText(reason: unknown): string {
  if (typeof reason === 'string') return reason
  if (reason instanceof Error) return reason.message
  return String(reason)
}

export function convertFileSrc(path: string): string {
  return host().convertFileSrc(path)
}

export function minimizeWindow(): Promise<void> {
  return new Promise((resolve) => {
    host().window.minimize()
    resolve()
  })
}

export function closeWindow(): Promise<void> {
  return new Promise((resolve) => {
    host().window.close()
    resolve()
  })
}

export function startWindowDrag(): void {
  try {
    host().window.startDragging()
  } catch {
    // Without a host there is no window to move.
  }
}

// The window's focus changes, sent by the host as true (active) or false.
export function onWindowFocusChanged(handler: (focused: boolean) => void): Promise<() => void> {
  return listen<unknown>('window://focus', (payload) => handler(payload === true))
}
