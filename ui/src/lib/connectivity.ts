// Counts failed reachability checks in a row; the warning is raised after
// three of them and lowered by the first check that succeeds.

export const FAILURES_TO_RAISE = 3

export class ConnectivityCounter {
  raised = false
  failures = 0

  reset(): void {
    this.raised = false
    this.failures = 0
  }

  // One check's answer: true when the store's site answered.
  step(online: boolean): void {
    if (online) {
      this.reset()
      return
    }
    this.failures += 1
    if (this.failures >= FAILURES_TO_RAISE) this.raised = true
  }
}
