// The window's own operations (the window has no system title bar).
import { errorText } from '../lib/coercion'
import { logMessage } from './commands'

export async function runWindowAction(action: string, operation: () => Promise<void>): Promise<boolean> {
  try {
    await operation()
    return true
  } catch (failure) {
    await logMessage('WINDOW ERROR', `cannot ${action} the window: ${errorText(failure)}`)
    return false
  }
}
