// Feeds the title bar's status sources from the connection store and the
// delisted register (recent delistings are recounted every minute too, as
// they age out of the last 24 hours).
import { useStatusSources } from '../../core/window/statusSources';
import { useConnectionStore } from './connectionStore';
import { delistedClock, useDelistedStore } from './delistedStore';
import { recentDelistings } from './queries';

export function installStatusFeed(): () => void {
  const acknowledgeDelisted = () => useDelistedStore.getState().acknowledge(delistedClock.now());
  // Only a change reaches the title bar: the minute's recount and a repeated
  // status usually change nothing.
  const push = () => {
    const c = useConnectionStore.getState();
    const d = useDelistedStore.getState();
    const next = {
      publicStatus: c.public,
      privateStatus: c.private,
      delistedRecent: recentDelistings(d.delisted, d.acknowledgedAt, delistedClock.now()).length,
      acknowledgeDelisted,
    };
    const shown = useStatusSources.getState();
    if ((Object.keys(next) as (keyof typeof next)[]).every((k) => shown[k] === next[k])) return;
    useStatusSources.setState(next);
  };
  push();
  const offs = [useConnectionStore.subscribe(push), useDelistedStore.subscribe(push)];
  const timer = setInterval(push, 60_000);
  return () => {
    offs.forEach((f) => f());
    clearInterval(timer);
  };
}
