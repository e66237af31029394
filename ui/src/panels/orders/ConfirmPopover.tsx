// The confirmation bubble of destructive actions (cancel an order, close a
// position, forget hidden assets), and the hook that keeps one bubble open at
// a time. The bubble closes itself (onCancel) after 4000 ms, on a press
// elsewhere and on Escape; clicks inside it do not reach the page.
import { useCallback, useEffect, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { AlertTriangle, Check, X } from 'lucide-react';

export const CONFIRM_WIDTH = 214;
export const CONFIRM_HEIGHT = 60;
export const CONFIRM_CLOSE_MS = 4000;

export interface AnchorRect {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

export function anchorOf(el: Element): AnchorRect {
  const r = el.getBoundingClientRect();
  return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
}

export function placeConfirm(anchor: AnchorRect, width: number, win: { width: number; height: number }) {
  const left = Math.min(Math.max(anchor.right - width, 8), Math.max(win.width - width - 8, 8));
  const below = anchor.bottom + 6;
  const top = below + CONFIRM_HEIGHT <= win.height ? below : Math.max(anchor.top - 6 - CONFIRM_HEIGHT, 8);
  return { left, top };
}

export interface ConfirmPopoverProps {
  anchor: AnchorRect | null;
  title: string;
  detail?: string;
  confirmText: string;
  cancelText: string;
  width?: number;
  onConfirm: () => void;
  onCancel: () => void;
  /** Elements whose presses do not count as "elsewhere" (the opening buttons). */
  ignore?: () => Array<Element | null>;
  testId?: string;
}

export function confirmPopover(props: ConfirmPopoverProps) {
  return <ConfirmPopover {...props} />;
}

export function ConfirmPopover({
  anchor,
  title,
  detail,
  confirmText,
  cancelText,
  width = CONFIRM_WIDTH,
  onConfirm,
  onCancel,
  ignore,
  testId = 'confirm-popover',
}: ConfirmPopoverProps) {
  const ref = useRef<HTMLDivElement>(null);
  // The latest callbacks, so that a re-render (prices tick) does not restart
  // the 4000 ms.
  const latest = useRef({ onCancel, ignore });
  latest.current = { onCancel, ignore };
  useEffect(() => {
    if (!anchor) return;
    const cancel = () => latest.current.onCancel();
    const timer = setTimeout(cancel, CONFIRM_CLOSE_MS);
    const onDown = (e: MouseEvent) => {
      const target = e.target as Node;
      if (ref.current?.contains(target)) return;
      if (latest.current.ignore?.().some((el) => el?.contains(target))) return;
      cancel();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') cancel();
    };
    document.addEventListener('mousedown', onDown, true);
    document.addEventListener('keydown', onKey);
    return () => {
      clearTimeout(timer);
      document.removeEventListener('mousedown', onDown, true);
      document.removeEventListener('keydown', onKey);
    };
  }, [anchor]);
  if (!anchor) return null;
  const { left, top } = placeConfirm(anchor, width, { width: window.innerWidth, height: window.innerHeight });
  return createPortal(
    <div
      ref={ref}
      role="alertdialog"
      aria-label={title}
      data-testid={testId}
      data-confirm-bubble="1"
      className="fixed z-50 rounded border border-line bg-panel px-2 py-1.5 text-xs text-ink shadow-lg"
      style={{ left, top, width }}
      onClick={(e) => e.stopPropagation()}
      onMouseDown={(e) => e.stopPropagation()}
    >
      {/* A long title and its detail wrap rather than cut the question. */}
      <div className="flex flex-wrap items-center gap-x-1.5">
        <AlertTriangle className="h-3.5 w-3.5 shrink-0 text-warn" aria-hidden />
        <span className="min-w-0 font-semibold">{title}</span>
        {detail ? <span className="ml-auto shrink-0 text-muted">{detail}</span> : null}
      </div>
      <div className="mt-1.5 flex gap-1">
        <button
          type="button"
          className="flex h-[22px] flex-1 items-center justify-center gap-1 rounded bg-down text-on-down"
          onClick={onConfirm}
        >
          <Check className="h-3 w-3" aria-hidden />
          {confirmText}
        </button>
        <button
          type="button"
          className="flex w-6 items-center justify-center rounded border border-line text-muted hover:text-ink"
          aria-label={cancelText}
          title={cancelText}
          onClick={onCancel}
        >
          <X className="h-3 w-3" aria-hidden />
        </button>
      </div>
    </div>,
    document.body,
  );
}

/**
 * Open state of one bubble at a time, keyed by what it confirms. `arm` opens
 * it for a key (or, when that key's bubble is open, confirms). The bubble
 * closes itself through `close`, its onCancel.
 */
export function useConfirmBubble<K extends string>() {
  const [open, setOpen] = useState<{ key: K; anchor: AnchorRect } | null>(null);

  const close = useCallback(() => setOpen(null), []);

  /** Answers true when this click confirms (the bubble of that key was open). */
  const arm = useCallback(
    (key: K, el: Element): boolean => {
      if (open?.key === key) {
        close();
        return true;
      }
      setOpen({ key, anchor: anchorOf(el) });
      return false;
    },
    [open, close],
  );

  return { open, arm, close };
}
