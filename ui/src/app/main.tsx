import '@fontsource/inter/latin-400.css';
import '@fontsource/inter/latin-500.css';
import '@fontsource/inter/latin-600.css';
import '@fontsource/inter/latin-700.css';
import '@fontsource/jetbrains-mono/latin-400.css';
import '@fontsource/jetbrains-mono/latin-500.css';
import '@fontsource/jetbrains-mono/latin-600.css';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import App from './App';
import '../core/i18n';
import './index.css';
import { useHoldingsStore } from '../domain/holdings/holdingsStore';
import { useCrossingsStore } from '../domain/chart/crossingsStore';
import { useDrawingsStore } from '../domain/chart/drawingsStore';
import { useLogStore } from '../domain/logs/logStore';
import { useConnectionStore } from '../domain/market/connectionStore';
import { useFavoritesStore } from '../domain/market/favoritesStore';
import { useMarketStore } from '../domain/market/marketStore';
import { useOrdersStore } from '../domain/orders/ordersStore';
import { activeSubscriptionKeys } from '../domain/market/subscriptions';
import { defaultPreferences } from '../core/prefs/preferences';
import { usePreferencesStore } from '../core/prefs/preferencesStore';
import { useScheduledStore } from '../domain/scheduled/scheduledStore';
import { useAlertsStore } from '../domain/alerts/alertsStore';
import { exposeForHarness } from '../core/window/harnessHooks';
import { useStatusSources } from '../core/window/statusSources';
import { useUiStore } from '../core/window/uiStore';
import { applyPreferencesToDocument } from '../core/theme/applyPreferences';

const root = document.getElementById('root');
if (!root) throw new Error('#root missing from index.html');

exposeForHarness('preferences', usePreferencesStore);
exposeForHarness('ui', useUiStore);
exposeForHarness('logs', useLogStore);
exposeForHarness('status', useStatusSources);
exposeForHarness('favorites', useFavoritesStore);
exposeForHarness('market', useMarketStore);
exposeForHarness('holdings', useHoldingsStore);
exposeForHarness('orders', useOrdersStore);
exposeForHarness('connection', useConnectionStore);
exposeForHarness('scheduled', useScheduledStore);
exposeForHarness('alerts', useAlertsStore);
exposeForHarness('drawings', useDrawingsStore);
exposeForHarness('crossings', useCrossingsStore);
exposeForHarness('subscriptions', { activeKeys: activeSubscriptionKeys });

// The defaults are on the page before the stored preferences load.
applyPreferencesToDocument(defaultPreferences());

createRoot(root).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
