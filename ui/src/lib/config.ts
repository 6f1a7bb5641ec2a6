// The web addresses the page opens. They are build settings (see the
// CMake options VKCM_STORE_SITE_URL, VKCM_SUPPORT_URL, VKCM_OTP_APP_URL),
// handed to the front end when it is built.

function withSlash(url: string): string {
  return url.endsWith('/') ? url : `${url}/`
}

function hostOf(url: string): string {
  try {
    return new URL(url).hostname
  } catch {
    return url
  }
}

const env = import.meta.env

export const storeSiteUrl = withSlash(env.VITE_VKCM_STORE_SITE_URL || 'https://www.velmora.com/')
export const supportUrl = withSlash(env.VITE_VKCM_SUPPORT_URL || 'https://support.velmora.com/')
export const otpAppUrl = env.VITE_VKCM_OTP_APP_URL || 'https://authy.com/download/'

export const forgotPasswordUrl = `${storeSiteUrl}login.php#forgotpassword`
export const loyaltyPointsUrl = `${storeSiteUrl}loyalty.php`
// Shown in texts: "We couldn't access {} …", "Please open a support ticket at {}."
export const storeDomain = hostOf(storeSiteUrl)
export const supportHost = hostOf(supportUrl)
