// A text bubble shown while the pointer is over its element or the element
// has the focus. At most 260 px wide, centred on the element and kept 138 px
// from either window edge; 6 px above the element, or below it when the
// element is within 48 px of the window's top. Closes on Escape, on a window
// resize and on any scroll. The text is rendered as text, never as HTML.
import { useCallback, useEffect, useId, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { createPortal } from 'react-dom';

export const TOOLTIP_MAX_WIDTH = 260;
export const TOOLTIP_EDGE = 138;
const GAP = 6;
const TOP_ZONE = 48;

export interface TooltipPlacement {
  left: number;
  top: number;
  above: boolean;
}

/** Where the bubble's centre and edge go for an element's rectangle. */
export function placeTooltip(rect: { left: number; top: number; width: number; bottom: number }, windowWidth: number): TooltipPlacement {
  const centre = rect.left + rect.width / 2;
  const left = Math.min(Math.max(centre, TOOLTIP_EDGE), Math.max(TOOLTIP_EDGE, windowWidth - TOOLTIP_EDGE));
  const above = rect.top > TOP_ZONE;
  return { left, top: above ? rect.top - GAP : rect.bottom + GAP, above };
}

export interface TooltipProps {
  content: ReactNode;
  children: ReactNode;
  /** Extra classes of the wrapping element. */
  className?: string;
  disabled?: boolean;
}

export function Tooltip({ content, children, className, disabled }: TooltipProps) {
  const anchor = useRef<HTMLSpanElement>(null);
  const [open, setOpen] = useState(false);
  const [place, setPlace] = useState<TooltipPlacement | null>(null);
  const id = useId();

  const close = useCallback(() => setOpen(false), []);

  useLayoutEffect(() => {
    if (!open || !anchor.current) return;
    setPlace(placeTooltip(anchor.current.getBoundingClientRect(), window.innerWidth));
  }, [open]);

  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && close();
    window.addEventListener('keydown', onKey, true);
    window.addEventListener('resize', close);
    window.addEventListener('scroll', close, true);
    return () => {
      window.removeEventListener('keydown', onKey, true);
      window.removeEventListener('resize', close);
      window.removeEventListener('scroll', close, true);
    };
  }, [open, close]);

  const show = !disabled && open && content !== null && content !== undefined && content !== '' && place;

  return (
    <span
      ref={anchor}
      className={className ?? 'inline-flex'}
      onPointerEnter={() => setOpen(true)}
      onPointerLeave={close}
      onFocus={() => setOpen(true)}
      onBlur={close}
      aria-describedby={show ? id : undefined}
    >
      {children}
      {show &&
        createPortal(
          <div
            id={id}
            role="tooltip"
            className="tooltip-bubble"
            style={{
              left: place.left,
              top: place.top,
              maxWidth: TOOLTIP_MAX_WIDTH,
              transform: place.above ? 'translate(-50%, -100%)' : 'translate(-50%, 0)',
            }}
          >
            {content}
          </div>,
          document.body,
        )}
    </span>
  );
}
