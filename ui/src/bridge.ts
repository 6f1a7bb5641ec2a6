// The page's way to the host: `window.velmora`, installed by the host before
// any page script runs. Commands answer a Promise; a failure rejects with
// the host's one failure text.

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
  return host().invoke<T>(command, args)
}

export function listen<T = unknown>(event: string, handler: (event: HostEvent<T>) => void): () => void {
  return host().listen<T>(event, handler)
}

// A failure answer is a text; anything else thrown (a bridge fault) is
// turned into one.
export function failureText(reason: unknown): string {
  if (typeof reason === 'string') return reason
  if (reason instanceof Error) return reason.message
  return String(reason)
}
