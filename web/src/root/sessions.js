import { useCallback, useEffect, useRef, useState } from 'react';
import { bridge, errorText } from '../bridge/bridge.js';
import { sidebarStoredOpen, storeSidebarOpen } from '../services/storage.js';

/** The conversation list, loaded only while a view that shows it is on screen. */
export function useSessionList(enabled, activeId) {
  const [list, setList] = useState(undefined);
  const [error, setError] = useState(undefined);
  const [reloads, setReloads] = useState(0);
  const generation = useRef(0);

  useEffect(() => {
    const mine = ++generation.current;
    if (!enabled) return undefined;
    bridge.sessions().then(
      (result) => {
        if (generation.current !== mine) return;
        setList(result);
        setError(undefined);
      },
      (e) => {
        if (generation.current !== mine) return;
        setError(errorText(e));
      },
    );
    return () => {
      // A load that finishes after the list was disabled or reloaded is dropped.
      generation.current++;
    };
  }, [enabled, activeId, reloads]);

  const refresh = useCallback(() => setReloads((n) => n + 1), []);
  const remove = useCallback(
    (id) =>
      bridge.deleteSession(id).then(
        () => {
          setList((l) => l?.filter((s) => s.id !== id));
          setReloads((n) => n + 1);
          return true;
        },
        (e) => {
          setError(errorText(e));
          return false;
        },
      ),
    [],
  );
  return { list, error, refresh, remove };
}

/** Whether the conversation rail is open; remembered across starts. */
export function useSidebarOpen() {
  const [open, setOpen] = useState(sidebarStoredOpen);
  const toggle = useCallback(() => {
    setOpen((o) => {
      storeSidebarOpen(!o);
      return !o;
    });
  }, []);
  return [open, toggle];
}
