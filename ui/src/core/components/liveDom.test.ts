import { describe, expect, it } from 'vitest';
import { stopAnimationEvents } from './liveDom';

describe('stopAnimationEvents', () => {
  it('stops the named animations\' events before the page\'s own listeners, and only those', () => {
    const doc = document.implementation.createHTMLDocument('');
    const root = doc.createElement('div');
    const row = doc.createElement('div');
    root.append(row);
    doc.body.append(root);
    stopAnimationEvents(doc, ['ob-flash', 'fav-flash']);
    const heard: string[] = [];
    for (const type of ['animationstart', 'animationend']) {
      root.addEventListener(type, (e) => heard.push(`${type}:${(e as AnimationEvent).animationName}`));
      root.addEventListener(type, (e) => heard.push(`capture ${type}:${(e as AnimationEvent).animationName}`), true);
    }
    const fire = (type: string, animationName: string) => {
      const e = new Event(type, { bubbles: true });
      Object.defineProperty(e, 'animationName', { value: animationName });
      row.dispatchEvent(e);
    };
    fire('animationstart', 'ob-flash-bid');
    fire('animationend', 'fav-flash-a');
    fire('animationend', 'sonner-fade-in');
    fire('animationend', 'chart-spin');
    expect(heard).toEqual([
      'capture animationend:sonner-fade-in',
      'animationend:sonner-fade-in',
      'capture animationend:chart-spin',
      'animationend:chart-spin',
    ]);
  });
});
