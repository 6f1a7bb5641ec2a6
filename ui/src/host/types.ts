// The records the page exchanges with the host.

export interface ApiAuth {
  secret: string
  userId: number
}

export interface UserInfo {
  user_id: number
  firstname: string
  secret: string
  authy_id: string
  phone: string
  points: number
}

export interface Session {
  userinfo: UserInfo
  auth: ApiAuth
}

export interface StatusCounters {
  downloaded: number
  size: number
  extractedSize: number
  uncompressedSize: number
}

export interface LibraryStatus {
  prodNum: number
  status: string
  displayMessage: string
  counters: StatusCounters
}

export type UpdateState =
  | { state: 'checking' }
  | { state: 'upToDate' }
  | { state: 'available'; version: string; notes: string }
  | { state: 'downloading'; downloaded: number; total: number | null }
  | { state: 'readyToRestart' }

export interface UpdateStatus {
  state: UpdateState
  message: string
  offersRestart: boolean
}

export interface Preferences {
  downloadServer: string
  downloadLocation: string
  shouldDeleteRar: boolean
  downloadManualOnly: boolean
  sortingOrder: string
}

export interface DownloadServer {
  id: string
  label: string
}

export interface VersionFile {
  prod_num: number
  name: string
  version: string
  display_version: string
}

// A library row of db_get_libraries, as stored: any field may be null.
export type LibraryRow = Record<string, unknown>

// A library record sent to db_upsert_libraries.
export interface LibraryRecord {
  prod_num: number
  prod_name: string
  date: number
  serial_no: string
  download_code: string
  prod_version: string
  discontinued: number
  display_version: string
  nicnt_name: string
  change_log: string
}

// A file record sent to db_upsert_files.
export interface FileRecord {
  file_id: string
  file_title: string | null
  filesize: number | null
  download_url: string | null
  md5_checksum: string | null
  sha256_checksum: string | null
  first_file: number | null
  product_id: number
  type: string | null
  selected?: boolean
}
