// The folder picker of the collection's dialogs: one open at a time.
import { ref } from 'vue'
import { showDirectoryDialog } from '../host/commands'
import { errorText } from '../lib/coercion'
import { log } from './useCollectionList'

export function useFolderPicker() {
  // True while a folder picker is open: the folder buttons wait for it.
  const picking = ref(false)

  // The folder picker, starting at `start`: the chosen folder, or null when
  // cancelled or failed (the failure is written with `what`).
  async function pickFolder(start: string, what: string): Promise<string | null> {
    if (picking.value) return null
    picking.value = true
    try {
      const chosen = await showDirectoryDialog(start === '' ? null : start)
      return typeof chosen === 'string' && chosen !== '' ? chosen : null
    } catch (failure) {
      log(null, `cannot show the ${what}: ${errorText(failure)}`)
      return null
    } finally {
      picking.value = false
    }
  }

  return { picking, pickFolder }
}

export type FolderPicker = ReturnType<typeof useFolderPicker>
