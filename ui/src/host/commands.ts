// One function per host command the page uses, each passing exactly the
// argument keys of the command table.
import { invoke } from './bridge'
import type {
  ApiAuth,
  DownloadServer,
  FileRecord,
  LibraryRecord,
  LibraryRow,
  Preferences,
  UpdateStatus,
  VersionFile,
} from './types'

export const readEula = () => invoke<string>('read_eula')
export const setProgress = (progress: number | null) => invoke<void>('set_progress', { progress })
export const openUrl = (url: string) => invoke<void>('open_url', { url })
export const userdataDir = () => invoke<string>('userdata_dir')
export const openPath = (path: string) => invoke<void>('open_path', { path })
export const pathExists = (path: string) => invoke<boolean>('path_exists', { path })

// Store requests: the replies are read by the callers (store.ts).
export const apiLogin = (username: string, password: string) => invoke<unknown>('api_login', { username, password })
export const apiGetLibs = (auth: ApiAuth) => invoke<unknown>('api_get_libs', { auth })
export const apiGetDownloadFiles = (auth: ApiAuth, downloadCode: string, preferredServer: string) =>
  invoke<unknown>('api_get_download_files', { auth, downloadCode, preferredServer })
export const apiGetUpdateFiles = (auth: ApiAuth, prodNum: number) =>
  invoke<unknown>('api_get_update_files', { auth, prodNum })
export const apiIsOnline = () => invoke<boolean>('api_is_online')
export const apiDirectDownloadLink = (prodNum: number) => invoke<string>('api_direct_download_link', { prodNum })
export const sendLogFile = (auth: ApiAuth) => invoke<unknown>('send_log_file', { auth })
export const apiVerifyOtp = (auth: ApiAuth, otp: string, authyId: string) =>
  invoke<unknown>('api_verify_otp', { auth, otp, authyId })
export const apiResendOtp = (auth: ApiAuth, authyId: string) => invoke<unknown>('api_resend_otp', { auth, authyId })

// The download queue.
export const downloadLibrary = (prodNum: number) => invoke<unknown>('download_library', { prodNum })
export const resumePendingDownloads = (userId: number) => invoke<unknown>('resume_pending_downloads', { userId })
export const downloadsInProgress = () => invoke<boolean>('downloads_in_progress')
export const pauseDownloads = () => invoke<void>('pause_downloads')
export const resumeDownloads = () => invoke<void>('resume_downloads')
export const downloadsPaused = () => invoke<boolean>('downloads_paused')
export const removeFromDownloads = (prodNum: number) => invoke<void>('remove_from_downloads', { prodNum })

// The database.
export const dbGetLibraries = (userId: number) => invoke<LibraryRow[]>('db_get_libraries', { userId })
export const dbUpsertLibraries = (userId: number, libs: LibraryRecord[]) =>
  invoke<void>('db_upsert_libraries', { userId, libs })
// `updateOnly` is never given, so the key is left out.
export const dbUpsertFiles = (userId: number, files: FileRecord[], libStatus: string) =>
  invoke<void>('db_upsert_files', { userId, files, libStatus })
export const dbGetFiles = (prodNum: number, userId: number) => invoke<Record<string, unknown>[]>('db_get_files', { prodNum, userId })
// The library's file rows brought in line with the store's list: see
// refresh_library_files. `complete`: the list is the store's whole list.
export const refreshLibraryFiles = (userId: number, prodNum: number, files: FileRecord[], libStatus: string, complete: boolean) =>
  invoke<unknown>('refresh_library_files', { userId, prodNum, files, libStatus, complete })
export const dbGetMeta = (metaKey: string) => invoke<Record<string, unknown> | null>('db_get_meta', { metaKey })
export const dbSetMeta = (metaKey: string, metaValue: string) => invoke<void>('db_set_meta', { metaKey, metaValue })
export const dbSetLibraryInstallLocation = (prodNum: number, installLocation: string) =>
  invoke<void>('db_set_library_install_location', { prodNum, installLocation })

// Keyring, covers, preferences, folders.
export const getSavedPassword = (account: string) => invoke<string | null>('get_saved_password', { account })
export const setSavedPassword = (account: string, password: string) =>
  invoke<void>('set_saved_password', { account, password })
export const fetchCoverArt = (prodNum: number) => invoke<void>('fetch_cover_art', { prodNum })
export const getPreferences = () => invoke<Preferences>('get_preferences')
export const setPreferences = (preferences: Preferences) => invoke<void>('set_preferences', { preferences })
export const downloadServers = () => invoke<DownloadServer[]>('download_servers')
export const showDirectoryDialog = (defaultPath: string | null) =>
  invoke<string | null>('show_directory_dialog', { defaultPath })
export const markInstalled = (prodNum: number, location: string) =>
  invoke<VersionFile>('mark_installed', { prodNum, location })

// Self-update.
export const checkForUpdate = () => invoke<UpdateStatus>('check_for_update')
export const downloadUpdate = () => invoke<UpdateStatus>('download_update')
export const restartApp = () => invoke<void>('restart_app')

// The support log. Nobody waits for it unless they say so, and its own
// failure is ignored: the returned Promise never rejects.
export function logMessage(level: string | null, message: string): Promise<void> {
  return invoke<void>('log_message', { level, message }).then(
    () => undefined,
    () => undefined,
  )
}
