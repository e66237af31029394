// A confirmation bubble anchored under a button. It closes after 4 s, on any
// click elsewhere and on Escape; clicks inside it do not reach the page.
import { AlertTriangle, Check, X } from 'lucide-react';
import { useEffect, useRef } from 'react';
import { createPortal } from 'react-dom';
import { CONFIRM_OPEN_MS } from './positionsLogic';

export interface Anchor {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

const BUBBLE_H = 60;

export function bubblePlace(anchor: Anchor, width: number, win: { w: number; h: number }): { left: number; top: number } {
  const left = Math.min(Math.max(anchor.right - width, 8), Math.max(win.w - width - 8, 8));
  const top = anchor.bottom + 6 + BUBBLE_H <= win.h ? anchor.bottom + 6 : Math.max(anchor.top - 6 - BUBBLE_H, 8);
  return { left, top };
}

export interface ConfirmBubbleProps {
  anchor: Anchor | null;
  title: string;
  detail?: string;
  confirmText: string;
  cancelText: string;
  width?: number;
  onConfirm(): void;
  onCancel(): void;
  /** Elements whose clicks do not count as "elsewhere" (the opening button). */
  ignore?: () => Array<Element | null>;
  testId?: string;
}

export function ConfirmBubble({ anchor, title, detail, confirmText, cancelText, width = 214, onConfirm, onCancel, ignore, testId }: ConfirmBubbleProps) {
  const ref = useRef<HTMLDivElement>(null);
  const cancel = useRef(onCancel);
  cancel.current = onCancel;
  useEffect(() => {
    if (!anchor) return;
    const timer = setTimeout(() => cancel.current(), CONFIRM_OPEN_MS);
    const onDown = (e: MouseEvent) => {
      const target = e.target as Node;
      if (ref.current?.contains(target)) return;
      if (ignore?.().some((el) => el?.contains(target))) return;
      cancel.current();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') cancel.current();
    };
    document.addEventListener('mousedown', onDown, true);
    document.addEventListener('keydown', onKey);
    return () => {
      clearTimeout(timer);
      document.removeEventListener('mousedown', onDown, true);
      document.removeEventListener('keydown', onKey);
    };
  }, [anchor, ignore]);
  if (!anchor) return null;
  const pos = bubblePlace(anchor, width, { w: window.innerWidth, h: window.innerHeight });
  return createPortal(
    <div
      ref={ref}
      className="confirm-bubble"
      role="dialog"
      style={{ left: pos.left, top: pos.top, width }}
      onClick={(e) => e.stopPropagation()}
      data-testid={testId}
    >
      <div className="confirm-bubble-line">
        <AlertTriangle size={13} aria-hidden className="confirm-bubble-icon" />
        <span className="confirm-bubble-title">{title}</span>
        {detail && <span className="confirm-bubble-detail">{detail}</span>}
      </div>
      <div className="confirm-bubble-actions">
        <button type="button" className="confirm-bubble-yes" onClick={onConfirm}>
          <Check size={12} aria-hidden />
          {confirmText}
        </button>
        <button type="button" className="confirm-bubble-no" aria-label={cancelText} title={cancelText} onClick={onCancel}>
          <X size={12} aria-hidden />
        </button>
      </div>
    </div>,
    document.body,
  );
}
