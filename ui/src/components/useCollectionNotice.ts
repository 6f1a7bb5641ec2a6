// The collection's notice: one line that tells of a failure of an action
// the user started here (a file list the store did not give, files or an
// update that could not be queued), so no such failure is silent. The
// support log has the details.
import { reactive } from 'vue'

export function useCollectionNotice() {
  const notice = reactive({ text: '', product: 0 })

  function tell(product: number, text: string): void {
    notice.product = product
    notice.text = text
  }

  function clear(): void {
    notice.text = ''
  }

  return { notice, tell, clear }
}

export type CollectionNotice = ReturnType<typeof useCollectionNotice>
