// The maker's web site and support mailbox. Both are build settings (the
// ZOREL_SITE_HOST and ZOREL_SUPPORT_EMAIL variables of the web build); node
// tests that import this module see the defaults.
/* global __ZOREL_SITE_HOST__, __ZOREL_SUPPORT_EMAIL__ */
export const siteHost = typeof __ZOREL_SITE_HOST__ === 'string' ? __ZOREL_SITE_HOST__ : 'talvane.com';
export const supportEmail = typeof __ZOREL_SUPPORT_EMAIL__ === 'string' ? __ZOREL_SUPPORT_EMAIL__ : 'support@talvane.com';

/** An address on the maker's web site. */
export const sitePage = (path) => `https://${siteHost}${path}`;
