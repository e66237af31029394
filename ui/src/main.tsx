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
import './i18n';
import './index.css';
import { useHoldingsStore } from './holdings/holdingsStore';
import { useCrossingsStore } from './chart/crossingsStore';
import { useDrawingsStore } from './chart/drawingsStore';
import { useLogStore } from './logs/logStore';
import { useConnectionStore } from './market/connectionStore';
import { useFavoritesStore } from './market/favoritesStore';
import { useMarketStore } from './market/marketStore';
import { useOrdersStore } from './orders/ordersStore';
import { activeSubscriptionKeys } from './market/subscriptions';
import { defaultPreferences } from './settings/preferences';
import { usePreferencesStore } from './settings/preferencesStore';
import { useScheduledStore } from './scheduled/scheduledStore';
import { useAlertsStore } from './alerts/alertsStore';
import { exposeForHarness } from './shell/harnessHooks';
import { useStatusSources } from './shell/statusSources';
import { useUiStore } from './shell/uiStore';
import { applyPreferencesToDocument } from './theme/applyPreferences';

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
