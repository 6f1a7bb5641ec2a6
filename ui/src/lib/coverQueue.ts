// The collection's cover pictures, asked for a few at a time: a big
// collection must not send thousands of requests at once (the host and the
// store both choke on that, and covers go missing). Pictures wanted on
// screen go first; a picture that could not be had is asked again at the
// next load of the list.

export interface CoverQueueOptions {
  // At most this many `ensure` calls run at once.
  limit: number
  // Makes sure the picture of a product is on disk; answers whether it
  // should show. Never rejects (it writes its own failures).
  ensure: (product: number) => Promise<boolean>
  // A picture became ready (or turned out not to be).
  settled: (product: number, ready: boolean) => void
}

export class CoverQueue {
  // Waiting products, in the order they will be asked for.
  private waiting: number[] = []
  private queued = new Set<number>()
  private inFlight = new Set<number>()
  private ready = new Set<number>()
  private stopped = false

  constructor(private readonly options: CoverQueueOptions) {}

  isReady(product: number): boolean {
    return this.ready.has(product)
  }

  // Products being asked for now (tests and the benchmark's view of it).
  get running(): number {
    return this.inFlight.size
  }

  // A load of the list: every product whose picture is not ready and not
  // being asked for waits, in the order given (the list's order now).
  load(products: readonly number[]): void {
    this.stopped = false
    this.waiting = products.filter((product) => !this.ready.has(product) && !this.inFlight.has(product))
    this.queued = new Set(this.waiting)
    this.pump()
  }

  // Moves the waiting ones among `products` to the front, in that order.
  prefer(products: readonly number[]): void {
    const front = products.filter((product) => this.queued.has(product))
    if (front.length === 0) return
    const moved = new Set(front)
    this.waiting = [...front, ...this.waiting.filter((product) => !moved.has(product))]
  }

  // A picture that would not load: no longer ready, asked again next load.
  failed(product: number): void {
    if (this.ready.delete(product)) this.options.settled(product, false)
  }

  // Drops what waits (the view is gone); what runs ends by itself.
  stop(): void {
    this.stopped = true
    this.waiting = []
    this.queued.clear()
  }

  private pump(): void {
    while (!this.stopped && this.inFlight.size < this.options.limit && this.waiting.length > 0) {
      const product = this.waiting.shift()!
      this.queued.delete(product)
      this.inFlight.add(product)
      void this.run(product)
    }
  }

  private async run(product: number): Promise<void> {
    const ready = await this.options.ensure(product).catch(() => false)
    this.inFlight.delete(product)
    if (ready) this.ready.add(product)
    if (!this.stopped) this.options.settled(product, ready)
    this.pump()
  }
}
