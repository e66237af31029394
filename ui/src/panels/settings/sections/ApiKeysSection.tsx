// API keys: the stored key (masked), entry with confirmation, the permission
// check, the order test and deletion armed for a few seconds. Everything here
// acts at once through backend commands; nothing goes through the working copy.
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { Eye, EyeOff, ExternalLink } from 'lucide-react';
import { errorText, invoke } from '../../../core/bridge/ipc';
import { useConnectionStore } from '../../../domain/market/connectionStore';
import { usePreferencesStore } from '../../../core/prefs/preferencesStore';
import { Button, SectionHeader, inputClass } from '../controls';
import { LINKS, openExternal } from '../../../domain/settings/links';
import {
  DELETE_ARM_MS,
  formatSavedOn,
  keysStored,
  orderTestOutcome,
  permissionsTint,
  permissionsVerdict,
  type KeyPermissions,
  type OrderTestOutcome,
  type TestOrderResult,
} from '../../../domain/settings/settingsLogic';
import { testOrderPair } from '../../../domain/settings/settingsActions';

interface ApiKeyInfo {
  maskedKey: string | null;
  savedAt: number | null;
}

const KNOWN_STATUSES = ['connected', 'disconnected', 'reconnecting', 'no_credentials', 'invalid_credentials'];

const STATUS_TONE: Record<string, string> = {
  connected: 'text-up',
  reconnecting: 'text-warn',
  invalid_credentials: 'text-down',
  disconnected: 'text-down',
};

function showToast(tone: 'success' | 'warning' | 'error', title: string, description?: string) {
  const opts = description ? { description } : undefined;
  if (tone === 'success') toast.success(title, opts);
  else if (tone === 'warning') toast.warning(title, opts);
  else toast.error(title, opts);
}

function KeyField({
  stored,
  masked,
  value,
  onValue,
  editing,
  setEditing,
  placeholder,
  label,
  testId,
}: {
  stored: boolean;
  masked: string;
  value: string;
  onValue: (v: string) => void;
  editing: boolean;
  setEditing: (v: boolean) => void;
  placeholder: string;
  label: string;
  testId: string;
}) {
  const { t } = useTranslation();
  const [show, setShow] = useState(false);
  const displayMasked = stored && !editing;
  return (
    <label className="mb-2 block">
      <span className="mb-1 block text-[11px] text-muted">{label}</span>
      <span className="flex gap-1.5">
        <input
          data-testid={testId}
          className={`${inputClass} flex-1 font-mono`}
          type={displayMasked || show ? 'text' : 'password'}
          autoComplete="off"
          spellCheck={false}
          value={displayMasked ? masked : value}
          readOnly={displayMasked}
          placeholder={placeholder}
          onFocus={() => {
            if (!editing) {
              setEditing(true);
              if (stored) onValue('');
            }
          }}
          onBlur={() => {
            if (value === '') setEditing(false);
          }}
          onChange={(e) => onValue(e.currentTarget.value)}
        />
        <button
          type="button"
          className="icon-button"
          disabled={displayMasked}
          aria-label={show ? t('settings.apiKeys.hide') : t('settings.apiKeys.show')}
          title={show ? t('settings.apiKeys.hide') : t('settings.apiKeys.show')}
          onClick={() => setShow((s) => !s)}
        >
          {show ? <EyeOff /> : <Eye />}
        </button>
      </span>
    </label>
  );
}

function Mark({ ok }: { ok: boolean }) {
  return <span className={ok ? 'text-up' : 'text-down'}>{ok ? '✔' : '✘'}</span>;
}

function PermissionsBox({ p }: { p: KeyPermissions }) {
  const { t } = useTranslation();
  const tint = permissionsTint(p);
  const box =
    tint === 'down' ? 'border-down/50 bg-down/10' : tint === 'warn' ? 'border-warn/50 bg-warn/10' : 'border-line bg-panel-alt';
  const withdraw =
    p.withdrawStatus === 'allowed' ? (
      <span className="text-down">✘ {t('settings.apiKeys.withdrawAllowed')}</span>
    ) : p.withdrawStatus === 'denied' ? (
      <span className="text-up">✔ {t('settings.apiKeys.withdrawDenied')}</span>
    ) : (
      <span className="text-warn">? {t('settings.apiKeys.withdrawUnknown')}</span>
    );
  const rows: Array<[string, React.ReactNode]> = [
    [t('settings.apiKeys.spot'), p.permissions.length ? p.permissions.join(', ') : '—'],
    [t('settings.apiKeys.readAccount'), <Mark ok={p.canReadAccount} />],
    [t('settings.apiKeys.readOrders'), <Mark ok={p.canReadOrders} />],
    [t('settings.apiKeys.readTrades'), <Mark ok={p.canReadTrades} />],
    [t('settings.apiKeys.trading'), <Mark ok={p.canTrade} />],
    [t('settings.apiKeys.withdraw'), withdraw],
  ];
  return (
    <div className={`mt-3 rounded border p-3 ${box}`} data-testid="permissions-box" data-tint={tint}>
      <div className="mb-1.5 text-[12px] font-semibold text-ink">{t('settings.apiKeys.permissions')}</div>
      {rows.map(([k, v]) => (
        <div key={k} className="flex justify-between py-0.5 text-[12px]">
          <span className="text-muted">{k}</span>
          <span className="num">{v}</span>
        </div>
      ))}
      {p.notes.length > 0 && (
        <ul className="mt-1.5 list-disc pl-4 text-[11px] text-warn">
          {p.notes.map((n, i) => (
            <li key={i}>{n}</li>
          ))}
        </ul>
      )}
    </div>
  );
}

export function ApiKeysSection() {
  const { t } = useTranslation();
  const privateStatus = useConnectionStore((s) => s.private);
  const stored = keysStored(privateStatus);
  const [info, setInfo] = useState<ApiKeyInfo | null>(null);
  const [key, setKey] = useState('');
  const [secret, setSecret] = useState('');
  const [editingKey, setEditingKey] = useState(false);
  const [editingSecret, setEditingSecret] = useState(false);
  const [perms, setPerms] = useState<KeyPermissions | null>(null);
  const [test, setTest] = useState<{ outcome?: OrderTestOutcome; rejected?: string } | null>(null);
  const [busy, setBusy] = useState({ save: false, remove: false, perms: false, test: false });
  const [confirming, setConfirming] = useState(false);
  const [armed, setArmed] = useState(false);
  const armTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const loadInfo = () =>
    invoke<ApiKeyInfo>('api_get_key_info').then(setInfo, () =>
      console.warn('[apiKeys] no se pudo leer la información de la key'),
    );

  useEffect(() => {
    void loadInfo();
    return () => {
      if (armTimer.current) clearTimeout(armTimer.current);
    };
  }, []);

  const checkPermissions = async () => {
    setBusy((b) => ({ ...b, perms: true }));
    try {
      const p = await invoke<KeyPermissions>('api_get_key_permissions');
      setPerms(p);
      const v = permissionsVerdict(p);
      showToast(v.tone, t(v.key));
    } catch (e) {
      showToast('error', t('settings.apiKeys.permissionsError'), errorText(e));
    } finally {
      setBusy((b) => ({ ...b, perms: false }));
    }
  };

  const askSave = () => {
    if (key.trim() === '' || secret.trim() === '') {
      toast.error(t('settings.apiKeys.missing'));
      return;
    }
    setConfirming(true);
  };

  const save = async () => {
    setBusy((b) => ({ ...b, save: true }));
    try {
      await invoke('save_api_keys', { apiKey: key.trim(), apiSecret: secret.trim() });
      setKey('');
      setSecret('');
      setEditingKey(false);
      setEditingSecret(false);
      setConfirming(false);
      toast.success(t('settings.apiKeys.saved'));
      setBusy((b) => ({ ...b, save: false }));
      await loadInfo();
      await checkPermissions();
    } catch (e) {
      showToast('error', t('settings.apiKeys.saveError'), errorText(e));
      setBusy((b) => ({ ...b, save: false }));
    }
  };

  const runTest = async () => {
    const pair = testOrderPair();
    setBusy((b) => ({ ...b, test: true }));
    try {
      const r = await invoke<TestOrderResult>('api_test_order', { symbol: pair, side: 'BUY', orderType: 'LIMIT' });
      const outcome = orderTestOutcome(r, usePreferencesStore.getState().paperTrading, pair);
      setTest({ outcome });
      showToast(outcome.toast.tone, t(outcome.toast.key), outcome.toast.description);
    } catch (e) {
      const text = errorText(e);
      setTest({ rejected: text });
      showToast('error', t('settings.apiKeys.orderTestError'), text);
    } finally {
      setBusy((b) => ({ ...b, test: false }));
    }
  };

  const pressDelete = async () => {
    if (!armed) {
      setArmed(true);
      armTimer.current = setTimeout(() => setArmed(false), DELETE_ARM_MS);
      return;
    }
    if (armTimer.current) clearTimeout(armTimer.current);
    setArmed(false);
    setBusy((b) => ({ ...b, remove: true }));
    try {
      await invoke('delete_api_keys');
      setInfo(null);
      setPerms(null);
      setTest(null);
      setKey('');
      setSecret('');
      setEditingKey(false);
      setEditingSecret(false);
      toast.success(t('settings.apiKeys.deleted'));
    } catch (e) {
      showToast('error', t('settings.apiKeys.deleteError'), errorText(e));
    } finally {
      setBusy((b) => ({ ...b, remove: false }));
    }
  };

  const statusText = t(`toolbar.ws.status.${KNOWN_STATUSES.includes(privateStatus) ? privateStatus : 'unknown'}`);
  const testLine = test?.outcome
    ? 'text' in test.outcome.line
      ? test.outcome.line.text
      : t(test.outcome.line.key, test.outcome.line.values)
    : test?.rejected;

  return (
    <div>
      <SectionHeader title={t('settings.sections.apiKeys')} />
      <div className="mb-3 text-[12px]" data-testid="api-status">
        <span className="text-muted">{t('settings.apiKeys.status')}: </span>
        <span className={STATUS_TONE[privateStatus] ?? 'text-muted'}>
          {statusText.charAt(0).toUpperCase() + statusText.slice(1)}
        </span>
        <p className="mt-1 text-muted" data-testid="api-has-keys">
          {stored ? t('settings.apiKeys.hasKeys') : t('settings.apiKeys.noKeys')}
        </p>
        {stored && info?.savedAt != null && (
          <p className="text-dim">{t('settings.apiKeys.savedOn', { date: formatSavedOn(info.savedAt) })}</p>
        )}
      </div>

      {privateStatus === 'invalid_credentials' && (
        <div className="mb-3 rounded border border-down/50 bg-down/10 p-3 text-[12px]" data-testid="invalid-keys">
          <div className="font-semibold text-down">{t('settings.apiKeys.invalidTitle')}</div>
          <p className="mt-1 text-ink">{t('settings.apiKeys.invalidBody')}</p>
          <div className="mt-2 flex items-center gap-2">
            <Button onClick={() => void openExternal(LINKS.apiManagement)}>{t('settings.apiKeys.createNew')}</Button>
            <span className="text-[11px] text-muted">{t('settings.apiKeys.invalidHint')}</span>
          </div>
        </div>
      )}

      <KeyField
        stored={stored}
        masked={info?.maskedKey ?? '•'.repeat(12)}
        value={key}
        onValue={setKey}
        editing={editingKey}
        setEditing={setEditingKey}
        label={t('settings.apiKeys.apiKey')}
        placeholder={stored ? t('settings.apiKeys.replaceKey') : t('settings.apiKeys.placeholderKey')}
        testId="api-key-input"
      />
      <KeyField
        stored={stored}
        masked={'•'.repeat(16)}
        value={secret}
        onValue={setSecret}
        editing={editingSecret}
        setEditing={setEditingSecret}
        label={t('settings.apiKeys.apiSecret')}
        placeholder={stored ? t('settings.apiKeys.replaceSecret') : t('settings.apiKeys.placeholderSecret')}
        testId="api-secret-input"
      />

      {confirming ? (
        <div className="my-3 rounded border border-warn/50 bg-warn/10 p-3 text-[12px]" data-testid="real-keys-confirm">
          <div className="mb-1 font-semibold text-warn">{t('settings.apiKeys.realKeysTitle')}</div>
          <ul className="mb-2 list-disc pl-4 text-ink">
            {[1, 2, 3, 4].map((i) => (
              <li key={i}>{t(`settings.apiKeys.realKeys${i}`)}</li>
            ))}
          </ul>
          <div className="flex gap-2">
            <Button
              tone="primary"
              disabled={busy.save}
              onClick={() => void save()}
              title={t('settings.apiKeys.confirmSaveHint')}
              testId="real-keys-confirm-button"
            >
              {busy.save ? t('settings.apiKeys.saving') : t('settings.apiKeys.realKeysConfirm')}
            </Button>
            <Button onClick={() => setConfirming(false)}>{t('settings.actions.cancel')}</Button>
          </div>
        </div>
      ) : (
        <div className="my-3 flex flex-wrap gap-2">
          <Button tone="primary" onClick={askSave} title={t('settings.apiKeys.saveHint')} testId="api-save">
            {t('settings.apiKeys.save')}
          </Button>
          <Button disabled={!stored || busy.perms} onClick={() => void checkPermissions()} testId="api-check">
            {t('settings.apiKeys.checkPermissions')}
          </Button>
          <Button disabled={!stored || busy.test} onClick={() => void runTest()} testId="api-test-order">
            {t('settings.apiKeys.orderTest')}
          </Button>
          {stored && (
            <Button tone={armed ? 'danger' : 'default'} disabled={busy.remove} onClick={() => void pressDelete()} testId="api-delete">
              {armed ? t('settings.apiKeys.deleteConfirm') : t('settings.apiKeys.delete')}
            </Button>
          )}
        </div>
      )}

      {perms && <PermissionsBox p={perms} />}

      {test && (
        <div className="mt-3 rounded border border-line bg-panel-alt p-3 text-[12px]" data-testid="order-test-result">
          <span className={test.outcome?.passed ? 'text-up' : 'text-down'}>
            {t(test.outcome?.titleKey ?? 'settings.apiKeys.orderTestTitleError')}
          </span>{' '}
          <span className="text-ink">{testLine}</span>
        </div>
      )}

      <div className="mt-4 flex items-center gap-2">
        <Button onClick={() => void openExternal(LINKS.apiManagement)} title={t('settings.apiKeys.linkHint')}>
          <span className="inline-flex items-center gap-1.5">
            <ExternalLink className="h-3 w-3" />
            {t('settings.apiKeys.link')}
          </span>
        </Button>
      </div>
      <p className="mt-3 text-[11px] text-dim">{t('settings.apiKeys.warning')}</p>
    </div>
  );
}
