// Writes for figures that follow a stream outside React's render: a price
// that changes many times a second is written straight to its element by a
// store subscription, and only when the element shows something else. The
// element's current text and class are compared, not a remembered value, so
// a write React made in between is never mistaken for ours.

/** Sets the element's text, reusing its text node; nothing when unchanged. */
export function writeText(el: HTMLElement, text: string): void {
  const node = el.firstChild;
  if (node && node.nodeType === 3 && node === el.lastChild) {
    if ((node as Text).data !== text) (node as Text).data = text;
  } else if (el.textContent !== text) {
    el.textContent = text;
  }
}

/** Sets the element's whole class attribute; nothing when unchanged. */
export function writeClass(el: Element, className: string): void {
  if (el.className !== className) el.className = className;
}

/**
 * Stops the animation events of the named animations (by name prefix) at
 * the document, before they reach React's root. Nothing listens to the
 * flashes' events, yet React's root would take each of them through its
 * event system: under a full stream that is hundreds a second, one at the
 * start and one at the end of every changed book row's and card's flash.
 */
export function stopAnimationEvents(doc: Document, prefixes: readonly string[]): void {
  const stop = (e: Event) => {
    const name = (e as AnimationEvent).animationName ?? '';
    if (prefixes.some((p) => name.startsWith(p))) e.stopPropagation();
  };
  for (const type of ['animationstart', 'animationend', 'animationcancel', 'animationiteration']) doc.addEventListener(type, stop, true);
}
