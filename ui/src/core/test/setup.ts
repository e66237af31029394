import { cleanup } from '@testing-library/react';
import { afterEach } from 'vitest';

afterEach(() => {
  cleanup();
  delete window.__HALVORIX__;
  delete document.body.dataset.ready;
});
