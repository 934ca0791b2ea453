// The page's only way to the native core: one method per command, one
// subscription function per event.
import { inShell, listen, post } from './transport.js';
import { errorText, formatBytes } from './format.js';

export { inShell, errorText, formatBytes };

/** Invokes a command; the promise rejects with the core's error value. */
export function call(command, args) {
  return post(command, args ?? {});
}

/**
 * Listens for an event. Resolves to an unsubscribe function once the listener
 * is registered; the handler receives the payload alone.
 */
export function subscribe(event, handler) {
  const remove = listen(event, handler);
  return Promise.resolve(() => {
    remove();
    return Promise.resolve();
  });
}

export const bridge = {
  status: () => call('chat_get_status'),
  sessions: () => call('chat_list_sessions'),
  activeSession: () => call('chat_active_session'),
  newSession: () => call('chat_new_session'),
  switchSession: (session) => call('chat_switch_session', { session }),
  deleteSession: (session) => call('chat_delete_session', { session }),
  load: () => call('local_load'),
  modelCached: () => call('local_model_cached'),
  ask: (message) => call('local_ask', { message }),
  brainStatus: () => call('brain_status'),
  linkCloudBrain: () => call('brain_link_cloud'),
  connectCloudBrain: () => call('brain_connect_cloud'),
  disconnectCloudBrain: () => call('brain_disconnect_cloud'),
  reportBack: (message, report) => call('brain_report_back', { message, report }),
  abandonTurn: (session) => call('brain_abandon_turn', { session }),
  forgetTurn: (session, message) => call('chat_forget_turn', { session, message }),
  recordJob: (session, original, job) => call('chat_record_job', { session, original, job }),
  cloudAsk: (message, delegate) => call('brain_cloud_ask', { message, delegate }),
  route: (message, recent, messageId) =>
    call('brain_route', messageId === undefined ? { message, recent } : { message, recent, messageId }),
  account: () => call('account_status'),
  // Never rejects: a failed refresh must not stop the account refresh.
  refreshFlags: () => call('flags_refresh').then(
    () => undefined,
    () => undefined,
  ),
  signIn: (email, password) => call('account_sign_in', { email, password }),
  deleteAccount: () => call('account_delete'),
  signOut: () => call('account_sign_out'),
  settings: () => call('settings_get'),
  memories: () => call('memory_list'),
  saveMemory: (draft) => call('memory_save', { draft }),
  forgetMemory: (name) => call('memory_forget', { name }),
  forgetAllMemory: () => call('memory_forget_all'),
  setCloudMemory: (on) => call('memory_cloud_set', { on }),
  installUpdate: () => call('update_install'),
  telemetry: () => call('telemetry_summary'),
  health: () => call('cloud_health'),
  preview: (task, snippets) => call('cloud_preview', { task, snippets }),
  dispatch: (payload) => call('cloud_dispatch', { payload }),
  cancel: () => call('cloud_cancel'),
};

export const onChatStatus = (h) => subscribe('chat_status_changed', h);
export const onTextDelta = (h) => subscribe('chat_text_delta', h);
export const onChatReply = (h) => subscribe('chat_reply', h);
export const onSessionsTrimmed = (h) => subscribe('sessions_trimmed', h);
export const onMemoryChanged = (h) => subscribe('memory_changed', h);
export const onMemoryFull = (h) => subscribe('memory_full', h);
export const onUpdateAvailable = (h) => subscribe('update_available', h);
export const onModelProgress = (h) => subscribe('model_progress', h);
export const onSignedOut = (h) => subscribe('account_signed_out', () => h());
export const onCloudDelegate = (h) => subscribe('cloud_delegate', h);
export const onRouteDelegate = (h) => subscribe('route_delegate', h);
export const onCloudEvent = (h) => subscribe('cloud_event', h);

/** Opens an address outside the application with the system's default program. */
export function openExternal(url) {
  if (inShell) return call('plugin:opener|open_url', { url });
  // "noopener" would hide whether the window opened; cut the link by hand.
  const opened = window.open(url, '_blank');
  if (!opened) return Promise.reject(new Error('The window could not be opened.'));
  opened.opener = null;
  return Promise.resolve();
}

/** Previews a job and dispatches exactly the previewed payload; resolves to its id. */
export function dispatchJob(task, snippets) {
  return bridge
    .preview(task, snippets)
    .then((preview) => bridge.dispatch(preview.payload).then(() => preview.payload.job_id));
}
