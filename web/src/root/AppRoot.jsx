import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import {
  bridge,
  errorText,
  onChatReply,
  onChatStatus,
  onCloudDelegate,
  onCloudEvent,
  onMemoryChanged,
  onMemoryFull,
  onModelProgress,
  onRouteDelegate,
  onSessionsTrimmed,
  onSignedOut,
  onTextDelta,
  onUpdateAvailable,
} from '../bridge/bridge.js';
import { Composer } from '../chat/Composer.jsx';
import { Icon } from '../chat/icons.jsx';
import { ConversationsSheet } from '../conversations/ConversationsSheet.jsx';
import { SidebarRail } from '../conversations/SidebarRail.jsx';
import { TopBar } from '../conversations/TopBar.jsx';
import { EmptyChatView } from '../chat/EmptyChatView.jsx';
import { MessageList } from '../chat/MessageList.jsx';
import { ChatMascot } from '../mascot/ChatMascot.jsx';
import { undoMemoryChanges } from '../memory/memory.js';
import { MemoryPanel } from '../memory/MemoryPanel.jsx';
import { MemoryToast } from '../memory/MemoryToast.jsx';
import { HandOffSheet } from '../sheets/HandOffSheet.jsx';
import { ReportSheet } from '../sheets/ReportSheet.jsx';
import { SettingsSheet } from '../sheets/SettingsSheet.jsx';
import { haptics } from '../services/haptics.js';
import { desktopLayout, macWindowStyle, useWideWindow } from '../services/platform.js';
import {
  isOnboarded,
  markOnboarded,
  markTrimNoticeShown,
  setStorageScope,
  storeBrain,
  storeSide,
  storedBrain,
  storedSide,
  trimNoticeShown,
} from '../services/storage.js';
import { FirstRunScreen } from '../startup/FirstRunScreen.jsx';
import { SplashScreen } from '../startup/SplashScreen.jsx';
import { mapHistory } from './history.js';
import { mergeChanged, mergeFull } from './memoryNote.js';
import { useSessionList, useSidebarOpen } from './sessions.js';
import { followTheme } from './theme.js';
import { createTurnFlow } from './turnFlow.js';
import { followViewport } from './viewport.js';

const TOAST_MS = 3200;
const MEMORY_NOTE_MS = 9000;
const SPLASH_LIMIT_MS = 6000;

/** State kept in a reference as well, so callbacks read it live. */
function useLiveState(initial) {
  const ref = useRef(initial);
  const [value, setValue] = useState(initial);
  const set = useCallback((next) => {
    const v = typeof next === 'function' ? next(ref.current) : next;
    ref.current = v;
    setValue(v);
  }, []);
  const handle = useMemo(() => ({ get: () => ref.current, set }), [set]);
  return [value, handle];
}

/** The whole interface: all state that outlives a view, start-up, events and screens. */
export function AppRoot() {
  const [onboardedAtStart] = useState(isOnboarded);
  const [modelStatus, setModelStatus] = useState('unloaded');
  const [loadError, setLoadError] = useState(null);
  const [progress, setProgress] = useState(null);
  const [items, itemsHandle] = useLiveState([]);
  const [handoff, handoffHandle] = useLiveState(null);
  // The sheets and panels (settings, conversations, memory, report, hand-off)
  // open and close through this state; the slash commands and the turn flow
  // already set it.
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [conversationsOpen, setConversationsOpen] = useState(false);
  const [memoryOpen, setMemoryOpen] = useState(false);
  const [reportTarget, setReportTarget] = useState(null);
  const [memoryNote, setMemoryNote] = useState(null);
  const [updateOffer, setUpdateOffer] = useState(null);
  const [active, setActiveState] = useState(null);
  const [limit, setLimit] = useState(30);
  const [memoryCount, setMemoryCount] = useState(0);
  const [email, setEmail] = useState(null);
  const [flags, setFlags] = useState({});
  const [computer, setComputer] = useState('none');
  const [toastText, setToastText] = useState(null);
  const [onboarded, setOnboarded] = useState(onboardedAtStart);
  const [splashDone, setSplashDone] = useState(!onboardedAtStart);
  const [initialSettled, setInitialSettled] = useState(false);
  const [splashTimedOut, setSplashTimedOut] = useState(false);
  const [cloudLinked, setCloudLinkedState] = useState(false);
  const [side, setSide] = useState(storedSide);
  const [preferredBrain, setPreferredBrain] = useState(storedBrain);
  const [cloudAsking, setCloudAsking] = useState(false);
  const [deviceAsking, setDeviceAsking] = useState(false);
  const [sidebarOpen, toggleSidebar] = useSidebarOpen();
  const wide = useWideWindow();

  const refs = {
    turn: useRef(null),
    streaming: useRef(null),
    turnBrain: useRef('device'),
    lastStatus: useRef('unloaded'),
    jobs: useRef(new Map()),
    cloudLinked: useRef(false),
    pendingReports: useRef(0),
  };
  const activeRef = useRef(null);
  const counter = useRef(0);
  const composer = useRef(null);

  const setActive = useCallback((id) => {
    activeRef.current = id;
    setActiveState(id);
  }, []);
  const setCloudLinked = useCallback((v) => {
    refs.cloudLinked.current = v;
    setCloudLinkedState(v);
  }, []);

  // Derived values.
  const deviceReady = modelStatus === 'ready' || modelStatus === 'generating';
  const deviceBusy = modelStatus === 'generating' || deviceAsking;
  const jobRunning = items.some((i) => i.role === 'cloud' && !i.finished);
  const mirrorEnabled = flags?.zorel_zorel === true;
  const usable = mirrorEnabled && computer === 'ready';
  let activeBrain = 'device';
  if (preferredBrain === 'cloud' && cloudLinked) activeBrain = 'cloud';
  else if (deviceReady) activeBrain = 'device';
  else if (cloudLinked) activeBrain = 'cloud';
  const answerStreaming = items.some((i) => i.role === 'local' && i.streaming);
  const railVisible = desktopLayout && wide && onboarded && (sidebarOpen || !macWindowStyle);

  const live = useRef({});
  live.current = { deviceReady, modelStatus, activeBrain, usable, deviceBusy, cloudAsking };

  const sessions = useSessionList(conversationsOpen || railVisible, active);
  const sessionsRef = useRef(sessions);
  sessionsRef.current = sessions;

  // Toasts and notes.
  const toast = useCallback((text) => {
    haptics.warning();
    setToastText(text);
  }, []);
  useEffect(() => {
    if (!toastText) return undefined;
    const t = setTimeout(() => setToastText(null), TOAST_MS);
    return () => clearTimeout(t);
  }, [toastText]);
  useEffect(() => {
    if (!memoryNote) return undefined;
    const t = setTimeout(() => setMemoryNote(null), MEMORY_NOTE_MS);
    return () => clearTimeout(t);
  }, [memoryNote]);

  const loadFailed = useCallback((text) => {
    if (refs.lastStatus.current !== 'error') haptics.error();
    refs.lastStatus.current = 'error';
    setLoadError(text);
  }, []);

  const startLoad = useCallback(() => {
    refs.lastStatus.current = 'unloaded';
    bridge.load().catch((e) => loadFailed(errorText(e)));
  }, [loadFailed]);

  const flow = useMemo(
    () =>
      createTurnFlow({
        items: itemsHandle,
        handoff: handoffHandle,
        live,
        refs,
        active: activeRef,
        nextId: () => `m${counter.current++}`,
        setDeviceAsking,
        setCloudAsking,
        toast,
        openSettings: () => setSettingsOpen(true),
        refreshSessions: () => sessionsRef.current.refresh(),
      }),
    [],
  );

  // Conversations.
  const showConversation = useCallback((id, messages) => {
    setActive(id);
    refs.streaming.current = null;
    setDeviceAsking(false);
    setCloudAsking(false);
    itemsHandle.set(mapHistory(messages));
  }, []);
  const newConversation = useCallback(() => {
    bridge.newSession().then(
      (id) => showConversation(id, []),
      (e) => toast(errorText(e)),
    );
  }, [showConversation, toast]);
  const busyNow = () => live.current.deviceBusy || live.current.cloudAsking;
  const openConversation = useCallback(
    (id) => {
      if (busyNow()) {
        toast('Wait for the answer first');
        return;
      }
      bridge.switchSession(id).then(
        (messages) => {
          showConversation(id, messages);
          setConversationsOpen(false);
        },
        (e) => toast(errorText(e)),
      );
    },
    [showConversation, toast],
  );
  const conversationDeleted = useCallback(
    (id) => {
      if (id === activeRef.current) newConversation();
    },
    [newConversation],
  );
  const loadActiveConversation = useCallback(
    (replace) =>
      bridge.activeSession().then(
        (result) => {
          setActive(result.session);
          if (replace || itemsHandle.get().length === 0) itemsHandle.set(mapHistory(result.messages));
        },
        () => {},
      ),
    [],
  );

  // Account.
  const accountSeen = useRef({ applied: false, email: null });
  const applyAccount = useCallback(
    async (view) => {
      setFlags(view.flags ?? {});
      setComputer(view.computer ?? 'none');
      setStorageScope(view.key ?? null);
      const normal = typeof view.email === 'string' ? view.email.trim().toLowerCase() : null;
      const seen = accountSeen.current;
      const changed = seen.applied && normal !== seen.email;
      seen.applied = true;
      seen.email = normal;
      setEmail(view.email ?? null);
      if (changed) {
        itemsHandle.set([]);
        setActive(null);
        handoffHandle.set(null);
        refs.jobs.current = new Map();
        refs.turn.current = null;
        refs.streaming.current = null;
        refs.pendingReports.current = 0;
        await loadActiveConversation(true);
      }
      return view;
    },
    [loadActiveConversation],
  );
  const refreshAccount = useCallback(async () => {
    try {
      await applyAccount(await bridge.account());
      await bridge.refreshFlags();
      const view = await applyAccount(await bridge.account());
      await bridge.health();
      let { cloud } = await bridge.brainStatus();
      if (view.email && !cloud) {
        const connect = view.flags?.zorel_zorel === true ? bridge.connectCloudBrain : bridge.linkCloudBrain;
        cloud = await connect().then(
          (status) => Boolean(status?.cloud),
          () => false,
        );
      }
      setCloudLinked(Boolean(cloud));
    } catch {
      // The refresh ends here; the next one tries again.
    }
  }, [applyAccount]);

  // Start-up.
  useLayoutEffect(() => followTheme(), []);
  useEffect(() => followViewport(), []);
  useEffect(() => {
    const status = bridge
      .status()
      .then(async (info) => {
        const s = info?.status ?? 'unloaded';
        setModelStatus(s);
        if (s !== 'unloaded') return;
        const cached = await bridge.modelCached();
        if (cached === true) {
          bridge.load().catch((e) => loadFailed(errorText(e)));
          setModelStatus('loading');
        }
      })
      .catch(() => {});
    const account = refreshAccount();
    Promise.allSettled([status, account]).then(() => setInitialSettled(true));
    loadActiveConversation(false);

    const onVisible = () => {
      if (document.visibilityState === 'visible') refreshAccount();
    };
    document.addEventListener('visibilitychange', onVisible);

    const subscriptions = [
      onSessionsTrimmed(({ removed, limit: kept }) => {
        setLimit(kept);
        sessionsRef.current.refresh();
        if (removed > 0 && !trimNoticeShown()) {
          markTrimNoticeShown();
          setToastText(`Zorel keeps your last ${kept} conversations`);
        }
      }),
      onUpdateAvailable((offer) => setUpdateOffer(offer)),
      onSignedOut(() => refreshAccount()),
      onMemoryChanged(({ changes }) => setMemoryNote((n) => mergeChanged(n, changes))),
      onMemoryFull(({ limit: full }) => setMemoryNote((n) => mergeFull(n, full))),
      onChatStatus(({ status: s, error }) => {
        const last = refs.lastStatus.current;
        if (last === 'loading' && s === 'ready' && !onboardedAtStart) haptics.success();
        else if (s === 'error' && last !== 'error') haptics.error();
        refs.lastStatus.current = s;
        setModelStatus(s);
        setLoadError(s === 'error' ? error : null);
      }),
      onModelProgress((p) => setProgress(p)),
      onTextDelta(flow.onTextDelta),
      onChatReply(flow.onChatReply),
      onCloudDelegate(flow.onCloudDelegate),
      onRouteDelegate(flow.onRouteDelegate),
      onCloudEvent(flow.onCloudEvent),
    ];
    return () => {
      document.removeEventListener('visibilitychange', onVisible);
      for (const s of subscriptions) s.then((unsubscribe) => unsubscribe(), () => {});
    };
  }, []);

  // A brain became available: the user is onboarded from now on.
  useEffect(() => {
    if (deviceReady || cloudLinked) {
      markOnboarded();
      setOnboarded(true);
    }
  }, [deviceReady, cloudLinked]);

  useEffect(() => {
    if (splashDone) return undefined;
    const t = setTimeout(() => setSplashTimedOut(true), SPLASH_LIMIT_MS);
    return () => clearTimeout(t);
  }, [splashDone]);

  // The badge's memory count, only while the rail shows it.
  useEffect(() => {
    if (!railVisible || memoryOpen) return;
    bridge.memories().then(
      (list) => setMemoryCount(list.length),
      () => {},
    );
  }, [railVisible, memoryOpen, memoryNote]);

  // Layout variables of the desktop layout.
  useEffect(() => {
    if (!desktopLayout) return undefined;
    const root = document.documentElement;
    root.style.setProperty('--strip', macWindowStyle ? '52px' : '0px');
    root.style.setProperty('--rail', railVisible ? '240px' : '0px');
    return undefined;
  }, [railVisible]);

  const loadBrain = useCallback(() => {
    setLoadError(null);
    startLoad();
  }, [startLoad]);
  const undoMemory = useCallback(() => {
    const note = memoryNote;
    setMemoryNote(null);
    if (note?.kind === 'changed') undoMemoryChanges(note.changes).catch((e) => toast(errorText(e)));
  }, [memoryNote, toast]);

  const onCommand = useCallback(
    (name) => {
      if (name === 'settings') setSettingsOpen(true);
      else if (name === 'chats') setConversationsOpen(true);
      else if (name === 'memory') setMemoryOpen(true);
      else if (busyNow()) toast('Wait for the answer first');
      else newConversation();
    },
    [newConversation, toast],
  );

  if (!splashDone) {
    const ready = (initialSettled && modelStatus !== 'loading') || splashTimedOut || cloudLinked;
    return <SplashScreen ready={ready} onDone={() => setSplashDone(true)} />;
  }
  if (!deviceReady && !onboarded && !cloudLinked) {
    return (
      <FirstRunScreen
        status={modelStatus}
        progress={progress}
        error={loadError}
        onStart={startLoad}
        onSkip={() => {
          markOnboarded();
          setOnboarded(true);
        }}
      />
    );
  }

  const shown = items.filter((i) => !(i.role === 'local' && i.hidden));
  const thinking = (deviceBusy || cloudAsking) && !answerStreaming;
  const busy = deviceBusy || cloudAsking;
  const busyToast = () => toast('Wait for the answer first');
  return (
    <>
      {macWindowStyle && <TopBar open={railVisible} onToggle={desktopLayout && wide && onboarded ? toggleSidebar : undefined} />}
      {railVisible && (
        <SidebarRail
          inset={macWindowStyle ? 52 : 0}
          active={active}
          sessions={sessions}
          memoryCount={memoryCount}
          busy={busy}
          onBusy={busyToast}
          onNew={newConversation}
          onOpen={openConversation}
          onDeleted={conversationDeleted}
          onMemory={() => setMemoryOpen(true)}
          onSettings={() => setSettingsOpen(true)}
        />
      )}
      <div
        className="fixed inset-x-0 top-0 flex flex-col"
        style={{ height: 'var(--vv-height, 100%)', left: 'var(--rail, 0px)' }}
        data-testid="chat"
        data-rail={railVisible ? 'visible' : 'hidden'}
      >
        <ChatMascot side={side} thinking={deviceBusy || cloudAsking || jobRunning} />
        <div
          aria-hidden="true"
          className="pin-edge pointer-events-none fixed right-0 z-10 bg-gradient-to-b from-canvas to-transparent"
          style={{ left: 'var(--rail, 0px)', height: 'calc(env(safe-area-inset-top) + var(--strip, 0px) + 28px)' }}
        />
        <div className="min-h-0 flex-1">
          {items.length === 0 ? (
            <EmptyChatView mirror={usable} onPick={(prompt) => composer.current?.fill(prompt)} />
          ) : (
            <MessageList
              items={shown}
              thinking={thinking}
              thinkingOnDevice={deviceBusy && !cloudAsking}
              onStop={() => bridge.cancel().catch(() => toast("Couldn't stop it. Try again."))}
              onReport={(answer, question) => setReportTarget({ answer, question })}
            />
          )}
        </div>
        {memoryNote && (
          <MemoryToast
            note={memoryNote}
            onUndo={undoMemory}
            onManage={() => {
              setMemoryNote(null);
              setMemoryOpen(true);
            }}
          />
        )}
        <Composer ref={composer} mirror={usable} busy={deviceBusy || cloudAsking} brain={activeBrain} onAsk={flow.send} onCommand={onCommand} />
      </div>
      {handoff && (
        <HandOffSheet task={handoff.task} notice={handoff.notice} onClose={flow.handOffClosed} onSent={flow.handOffSent} />
      )}
      {!railVisible && (
        <button
          type="button"
          aria-label="Conversations"
          className={`pin-top fixed z-20 flex h-10 w-10 items-center justify-center rounded-full bg-surface/80 text-muted shadow-float backdrop-blur transition-transform active:scale-90 focus-visible:outline focus-visible:outline-2 focus-visible:outline-accent ${
            side === 'left' ? 'right-3' : 'left-3'
          }`}
          onClick={() => {
            haptics.tap();
            setConversationsOpen(true);
          }}
        >
          <Icon name="bubble" size={18} />
        </button>
      )}
      {conversationsOpen && (
        <ConversationsSheet
          active={active}
          limit={limit}
          sessions={sessions}
          onOpen={openConversation}
          onNew={() => {
            if (busyNow()) {
              busyToast();
              return;
            }
            newConversation();
            setConversationsOpen(false);
          }}
          onDeleted={conversationDeleted}
          onClose={() => setConversationsOpen(false)}
        />
      )}
      {memoryOpen && <MemoryPanel onClose={() => setMemoryOpen(false)} />}
      {reportTarget && <ReportSheet answer={reportTarget.answer} question={reportTarget.question} onClose={() => setReportTarget(null)} />}
      {settingsOpen && (
        <SettingsSheet
          mirror={mirrorEnabled}
          email={email}
          status={modelStatus}
          progress={progress}
          loadError={loadError}
          cloudBrain={cloudLinked}
          active={activeBrain}
          side={side}
          onPickSide={(s) => {
            haptics.pick();
            setSide(s);
            storeSide(s);
          }}
          canChoose={deviceReady && cloudLinked}
          onPickBrain={(b) => {
            haptics.pick();
            setPreferredBrain(b);
            storeBrain(b);
          }}
          onLoadBrain={loadBrain}
          onOpenMemory={() => {
            setSettingsOpen(false);
            setMemoryOpen(true);
          }}
          onChanged={refreshAccount}
          update={updateOffer}
          onClose={() => {
            setSettingsOpen(false);
            refreshAccount();
          }}
        />
      )}
      {toastText && (
        <div className="pin-toast pointer-events-none fixed inset-x-0 z-50 flex justify-center">
          <div role="status" className="animate-rise rounded-full bg-ink px-4 py-2 text-[14px] text-canvas shadow-float">
            {toastText}
          </div>
        </div>
      )}
    </>
  );
}
