import { useEffect, useRef, useState } from 'react';
import { bridge, errorText, openExternal } from '../bridge/bridge.js';
import { Avatar } from '../mascot/Avatar.jsx';
import { haptics } from '../services/haptics.js';
import { deviceWord } from '../services/platform.js';
import { sitePage } from '../services/site.js';
import { askBeforeHandOff, hapticsEnabled, setAskBeforeHandOff, setHapticsEnabled } from '../services/storage.js';
import { radioKeys } from './radioKeys.js';
import { Sheet } from './Sheet.jsx';
import {
  aboutText,
  brainFooter,
  cloudStatusLine,
  deviceStatusLine,
  loadBarPercent,
  memoryFooter,
  speedLine,
  updateFooter,
} from './settingsText.js';
import { Switch } from './Switch.jsx';

const focusRing = 'focus-visible:outline focus-visible:outline-2 focus-visible:outline-accent';
const rowButton = `flex w-full items-center justify-between gap-3 px-4 py-3.5 text-left text-[15.5px] hover:bg-line/[0.04] ${focusRing}`;
const smallButton = `shrink-0 rounded-full bg-accent px-3.5 py-1.5 text-[13.5px] font-semibold text-accent-ink active:opacity-80 disabled:opacity-50 ${focusRing}`;

/** A headed card of rows with an optional footer. */
export function SettingsSection({ title, footer, children, role, label, onKeyDown }) {
  return (
    <section className="mt-7 first:mt-0">
      <h3 className="mb-2 px-1 text-[12px] font-semibold uppercase tracking-[0.08em] text-muted">{title}</h3>
      <div
        role={role}
        aria-label={label}
        onKeyDown={onKeyDown}
        className="divide-y divide-line/[0.07] overflow-hidden rounded-[20px] border border-line/[0.07] bg-surface"
      >
        {children}
      </div>
      {footer && <p className="mt-2 px-1 text-[13px] text-muted">{footer}</p>}
    </section>
  );
}

function ActiveBadge() {
  return <span className="shrink-0 rounded-full bg-accent-soft px-2.5 py-1 text-[12.5px] font-semibold text-accent">Active</span>;
}

function SpeedLine({ averages }) {
  const text = speedLine(averages);
  return text ? <div className="mt-0.5 text-[12.5px] text-faint">{text}</div> : null;
}

/** One brain row; a radio button when both brains can answer. */
function BrainOption({ choosing, brain, selected, onPick, children }) {
  if (!choosing) return <div className="px-4 py-3.5">{children}</div>;
  return (
    <button
      type="button"
      role="radio"
      aria-checked={selected}
      tabIndex={selected ? 0 : -1}
      data-value={brain}
      className={`flex w-full items-start gap-3 px-4 py-3.5 text-left hover:bg-line/[0.04] ${focusRing}`}
      onClick={() => onPick(brain)}
    >
      <span
        aria-hidden="true"
        className={`mt-0.5 flex h-[22px] w-[22px] shrink-0 items-center justify-center rounded-full border-2 ${selected ? 'border-accent' : 'border-faint'}`}
      >
        {selected && <span className="h-2.5 w-2.5 rounded-full bg-accent" />}
      </span>
      <span className="min-w-0 flex-1">{children}</span>
    </button>
  );
}

function UpdateSection({ update }) {
  const [state, setState] = useState('idle');
  const install = () => {
    haptics.tap();
    setState('installing');
    bridge.installUpdate().catch((e) => {
      console.warn('update error:', errorText(e));
      setState('failed');
    });
  };
  return (
    <SettingsSection title="Update" footer={updateFooter(update.selfUpdate, state)}>
      {update.selfUpdate ? (
        <button
          type="button"
          className={`${rowButton} font-medium text-accent disabled:opacity-50`}
          disabled={state === 'installing'}
          onClick={install}
        >
          {state === 'installing' ? 'Updating…' : `Update to ${update.version}`}
        </button>
      ) : (
        <a className={`${rowButton} text-accent`} href={sitePage('/zorel-zorel/download')} target="_blank" rel="noopener noreferrer">
          {`Version ${update.version} is available`}
        </a>
      )}
    </SettingsSection>
  );
}

/** Brain, memory, update, account, preferences and about, in one sheet. */
export function SettingsSheet({
  status,
  progress,
  loadError,
  cloudBrain,
  active,
  canChoose,
  email,
  side,
  mirror,
  update,
  onPickBrain,
  onLoadBrain,
  onPickSide,
  onOpenMemory,
  onChanged,
  onClose,
}) {
  const [emailField, setEmailField] = useState('');
  const [password, setPassword] = useState('');
  const [signingIn, setSigningIn] = useState(false);
  const [signInError, setSignInError] = useState(null);
  const [cloudMemory, setCloudMemory] = useState(false);
  const [speeds, setSpeeds] = useState(null);
  const connectAfterSignIn = useRef(false);
  const [connecting, setConnecting] = useState(false);
  const [connectError, setConnectError] = useState(null);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const [deleteError, setDeleteError] = useState(null);
  const [haptic, setHaptic] = useState(hapticsEnabled);
  const [askBefore, setAskBefore] = useState(askBeforeHandOff);
  const emailInput = useRef(null);

  useEffect(() => {
    bridge.telemetry().then(setSpeeds, () => {});
  }, []);
  useEffect(() => {
    bridge.settings().then(
      (view) => {
        setCloudMemory(Boolean(view?.cloudMemory));
        // The preference's key follows the account, which may just have changed.
        setAskBefore(askBeforeHandOff());
      },
      () => {},
    );
  }, [email]);

  const signedIn = Boolean(email);
  const deviceReady = status === 'ready' || status === 'generating';
  const loading = status === 'loading';

  async function connect() {
    haptics.tap();
    setConnecting(true);
    setConnectError(null);
    try {
      await bridge.connectCloudBrain();
      haptics.success();
      onChanged();
    } catch (e) {
      haptics.error();
      setConnectError(errorText(e));
    }
    setConnecting(false);
  }

  function giveCloudBrain() {
    if (signedIn) {
      connect();
      return;
    }
    haptics.tap();
    connectAfterSignIn.current = true;
    emailInput.current?.scrollIntoView({ behavior: 'smooth', block: 'center' });
    emailInput.current?.focus({ preventScroll: true });
  }

  async function signIn() {
    haptics.tap();
    setSigningIn(true);
    setSignInError(null);
    try {
      await bridge.signIn(emailField, password);
      setPassword('');
      haptics.success();
      onChanged();
      if (connectAfterSignIn.current) {
        connectAfterSignIn.current = false;
        const { cloud } = await bridge.brainStatus();
        if (!cloud) await connect();
      }
    } catch (e) {
      haptics.error();
      setSignInError(errorText(e));
    }
    setSigningIn(false);
  }

  function signOut() {
    haptics.tap();
    bridge.signOut().then(
      () => onChanged(),
      () => {},
    );
  }

  async function deleteAccount() {
    haptics.tap();
    setDeleting(true);
    setDeleteError(null);
    try {
      await bridge.deleteAccount();
      haptics.success();
      setConfirmDelete(false);
      onChanged();
    } catch (e) {
      haptics.error();
      setDeleteError(errorText(e));
    }
    setDeleting(false);
  }

  function changeCloudMemory(on) {
    haptics.pick();
    const before = cloudMemory;
    setCloudMemory(on);
    bridge.setCloudMemory(on).catch(() => setCloudMemory(before));
  }

  const deviceRow = (
    <>
      <div className="flex items-center justify-between gap-3">
        <div className="min-w-0">
          <div className="text-[15.5px] font-medium">On this device</div>
          <div className="text-[13px] text-muted">{deviceStatusLine(status, progress)}</div>
          <SpeedLine averages={speeds?.device} />
        </div>
        {!deviceReady && !loading && (
          <button
            type="button"
            className={smallButton}
            onClick={() => {
              haptics.tap();
              onLoadBrain();
            }}
          >
            {loadError ? 'Try again' : 'Give Zorel a brain'}
          </button>
        )}
        {deviceReady && active === 'device' && <ActiveBadge />}
      </div>
      {loading && (
        <div className="mt-2.5 h-1 overflow-hidden rounded-full bg-sunk" data-testid="load-bar">
          <div className="h-full rounded-full bg-accent transition-[width] duration-700" style={{ width: `${loadBarPercent(progress)}%` }} />
        </div>
      )}
      {loadError && !loading && <p className="mt-1.5 text-[13px] text-danger">{loadError}</p>}
    </>
  );

  const cloudRow = (
    <>
      <div className="flex items-center justify-between gap-3">
        <div className="min-w-0">
          <div className="text-[15.5px] font-medium">Zorel Cloud</div>
          <div className="text-[13px] text-muted">{cloudStatusLine(cloudBrain, signedIn)}</div>
          <SpeedLine averages={speeds?.cloud} />
        </div>
        {cloudBrain
          ? active === 'cloud' && <ActiveBadge />
          : (
            <button type="button" className={smallButton} disabled={connecting} onClick={giveCloudBrain}>
              {connecting ? 'Connecting…' : 'Give Zorel cloud brain'}
            </button>
          )}
      </div>
      {connectError && <p className="mt-1.5 text-[13px] text-danger">{connectError}</p>}
    </>
  );

  const pill = `w-full rounded-full py-3 text-[15.5px] font-semibold disabled:opacity-50 ${focusRing}`;

  return (
    <Sheet title="Settings" onClose={onClose}>
      <SettingsSection
        title="Brain"
        footer={brainFooter(canChoose, deviceWord, cloudMemory)}
        role={canChoose ? 'radiogroup' : undefined}
        label={canChoose ? 'Active brain' : undefined}
        onKeyDown={canChoose ? radioKeys(['device', 'cloud'], active, onPickBrain) : undefined}
      >
        <BrainOption choosing={canChoose} brain="device" selected={active === 'device'} onPick={onPickBrain}>
          {deviceRow}
        </BrainOption>
        <BrainOption choosing={canChoose} brain="cloud" selected={active === 'cloud'} onPick={onPickBrain}>
          {cloudRow}
        </BrainOption>
      </SettingsSection>

      <SettingsSection title="Memory" footer={memoryFooter(cloudBrain)}>
        <button
          type="button"
          className={rowButton}
          onClick={() => {
            haptics.tap();
            onOpenMemory();
          }}
        >
          <span>What Zorel knows</span>
          <span aria-hidden="true" className="text-faint">
            ›
          </span>
        </button>
        {cloudBrain && (
          <label className="flex items-center justify-between gap-3 px-4 py-3.5 text-[15.5px]">
            <span>Let the cloud brain use what Zorel knows</span>
            <input
              type="checkbox"
              role="switch"
              aria-label="Let the cloud brain use what Zorel knows"
              checked={cloudMemory}
              onChange={(e) => changeCloudMemory(e.target.checked)}
              className="h-6 w-11 shrink-0"
              style={{ accentColor: 'var(--color-accent,#3b6)' }}
            />
          </label>
        )}
      </SettingsSection>

      {update && <UpdateSection update={update} />}

      <SettingsSection
        title="Account"
        footer={signedIn ? null : 'Optional. You only need an account for the cloud brain. The on-device brain never needs one.'}
      >
        {signedIn ? (
          <>
            <div className="flex items-center gap-3 px-4 py-3">
              <Avatar email={email} size={36} />
              <div className="min-w-0 flex-1 text-right">
                <div className="truncate text-[15.5px] font-medium">{email}</div>
                <div className="text-[13px] text-muted">Zorel account</div>
              </div>
            </div>
            <button type="button" className={`${rowButton} text-danger`} onClick={signOut}>
              Sign out
            </button>
            {confirmDelete ? (
              <div className="px-4 py-3.5">
                <div className="text-[15.5px] font-medium">Delete your Zorel account?</div>
                <p className="mt-1 text-[13.5px] text-muted">
                  This signs you out everywhere and turns off your cloud brain. This account's chats and memory on this device are
                  deleted too. Other accounts keep theirs.
                </p>
                {deleteError && <p className="mt-2 text-[13.5px] text-danger">{deleteError}</p>}
                <div className="mt-3 flex gap-2">
                  <button
                    type="button"
                    className={`flex-1 rounded-full bg-sunk py-2.5 text-[15px] font-medium ${focusRing}`}
                    onClick={() => {
                      haptics.tap();
                      setConfirmDelete(false);
                      setDeleteError(null);
                    }}
                  >
                    Cancel
                  </button>
                  <button
                    type="button"
                    className={`flex-1 rounded-full bg-danger py-2.5 text-[15px] font-medium text-white disabled:opacity-50 ${focusRing}`}
                    disabled={deleting}
                    onClick={deleteAccount}
                  >
                    {deleting ? 'Deleting…' : 'Delete account'}
                  </button>
                </div>
              </div>
            ) : (
              <button
                type="button"
                className={`${rowButton} text-danger`}
                onClick={() => {
                  haptics.tap();
                  setConfirmDelete(true);
                }}
              >
                Delete account
              </button>
            )}
          </>
        ) : (
          <div className="space-y-2.5 p-4">
            <input
              ref={emailInput}
              type="email"
              autoComplete="email"
              placeholder="Email"
              aria-label="Email"
              value={emailField}
              onChange={(e) => setEmailField(e.target.value)}
              className={`w-full rounded-[14px] bg-sunk px-3.5 py-2.5 text-[16px] outline-none placeholder:text-faint ${focusRing}`}
            />
            <input
              type="password"
              autoComplete="current-password"
              placeholder="Password"
              aria-label="Password"
              value={password}
              onChange={(e) => setPassword(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter') {
                  e.preventDefault();
                  signIn();
                }
              }}
              className={`w-full rounded-[14px] bg-sunk px-3.5 py-2.5 text-[16px] outline-none placeholder:text-faint ${focusRing}`}
            />
            <button
              type="button"
              className={`${pill} bg-ink text-canvas`}
              disabled={signingIn || emailField === '' || password === ''}
              onClick={signIn}
            >
              {signingIn ? 'Signing in…' : 'Sign in'}
            </button>
            <button
              type="button"
              className={`${pill} text-accent`}
              onClick={() => {
                haptics.tap();
                openExternal(sitePage('/root/signup')).catch(() => {});
              }}
            >
              Create account
            </button>
          </div>
        )}
      </SettingsSection>
      {signInError && <p className="mt-2 px-1 text-[14px] text-danger">{signInError}</p>}

      <SettingsSection title="Preferences">
        <div className="flex items-center justify-between gap-3 px-4 py-3">
          <span className="text-[14px]">Zorel location</span>
          <div
            role="radiogroup"
            aria-label="Zorel location"
            className="flex rounded-full bg-sunk p-0.5"
            onKeyDown={radioKeys(['left', 'right'], side, (s) => s !== side && onPickSide(s))}
          >
            {['left', 'right'].map((s) => (
              <button
                key={s}
                type="button"
                role="radio"
                aria-checked={side === s}
                tabIndex={side === s ? 0 : -1}
                data-value={s}
                className={`rounded-full px-3.5 py-1 text-[13.5px] capitalize ${side === s ? 'shadow-lift bg-surface text-ink' : 'text-muted'} ${focusRing}`}
                onClick={() => {
                  if (s !== side) onPickSide(s);
                }}
              >
                {s}
              </button>
            ))}
          </div>
        </div>
        <Switch
          label="Haptics"
          checked={haptic}
          onChange={(on) => {
            setHapticsEnabled(on);
            setHaptic(on);
            if (on) haptics.pick();
          }}
        />
      </SettingsSection>

      {mirror && (
        <SettingsSection title="Zorel Zorel">
          <Switch
            label="Don't ask me again"
            checked={!askBefore}
            onChange={(dontAsk) => {
              setAskBeforeHandOff(!dontAsk);
              setAskBefore(!dontAsk);
              haptics.pick();
            }}
          />
        </SettingsSection>
      )}

      <SettingsSection title="About">
        <p className="px-4 py-3.5 text-[14px] text-muted">{aboutText(mirror)}</p>
        <button
          type="button"
          className={rowButton}
          onClick={() => {
            haptics.tap();
            openExternal(sitePage('/zorel-zorel/privacy')).catch(() => {});
          }}
        >
          <span>Privacy policy</span>
          <span aria-hidden="true" className="text-accent">
            ↗
          </span>
        </button>
        <div className="flex items-center justify-between px-4 py-3.5 text-[15.5px]">
          <span className="text-muted">Made by</span>
          <span>Talvane</span>
        </div>
      </SettingsSection>
    </Sheet>
  );
}
