// Order updates. The orders store applies them (its module adds that call here).
import type { DomainHandlers } from '../events';

export const orderHandlers: DomainHandlers = {};
