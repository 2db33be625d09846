// Console script: texts, theme, routing, the engine lamp and the five pages.
'use strict';

const I18N = {
  zh: {
    'app.title': 'Tavrin-Server 控制台',
    'hint.theme': '切换明暗主题',
    'nav.overview': '总览',
    'nav.usage': '用量',
    'nav.requests': '请求',
    'nav.sample': '采样',
    'nav.engine': '引擎',
    'common.loading': '加载中…',
    'common.refresh': '刷新',
    'common.all': '全部',
    'common.read_failed': '读取失败',
    'common.close': '关闭',
    'common.requests': '请求数',
    'stamp.updated': '更新',
    'stamp.failed': '请求失败',
    'ov.status': '服务状态',
    'ov.model': '模型配置',
    'ov.mem': '显存与内存',
    'ov.power': '功耗',
    'power.socket': '整机插座',
    'power.gfx': 'GPU',
    'power.cpu': 'CPU',
    'power.na': '功耗读数不可用',
    'health.status': '状态',
    'health.busy_field': '推理',
    'health.busy_yes': '推理中',
    'health.busy_no': '空闲',
    'health.inflight': '进行中',
    'health.model': '模型',
    'health.context': '上下文',
    'health.slots': '槽位',
    'health.slots_shared': '（共享池 ',
    'health.rope_off': '未启用',
    'health.tool': '工具调用',
    'health.tool_on': '解析已启用',
    'health.tool_off': '透传',
    'health.vision': '图像输入',
    'health.vision_on': '接受',
    'health.vision_off': '拒绝',
    'led.pwr_tip': '电源：控制台页面已加载',
    'led.link_tip': '与 API 的连接：熄灭 = 页面与 API 断开',
    'led.warn_tip': '告警：绿 = 无告警；红 = API 断连或引擎异常退出',
    'led.eng': 'ENG',
    'led.eng_tip_idle': '引擎就绪（空闲）',
    'led.eng_tip_busy': '引擎推理中',
    'led.eng_tip_starting': '引擎启动中…',
    'led.eng_tip_stopped': '引擎未启动（到引擎页或托盘菜单启动）',
    'led.eng_tip_exited': '引擎异常退出（见引擎日志）',
    'led.eng_tip_down': '与 API 断开连接',
    'led.eng_external': '（外部进程）',
    'mem.vram': '显存',
    'mem.resident': '引擎驻留',
    'mem.vram_peak': '显存峰值',
    'mem.rss': 'RSS（主机）',
    'mem.pinned': '锁页内存',
    'mem.accessible': 'GPU 可访问已提交',
    'mem.offline': '引擎未连接（/memory 不可用）',
    'usage.range': '范围',
    'usage.d7': '最近 7 天',
    'usage.d14': '最近 14 天',
    'usage.d30': '最近 30 天',
    'usage.cached': '缓存命中',
    'usage.prompt_tokens': '提示词 token',
    'usage.output_tokens': '输出 token',
    'usage.empty': '范围内没有请求记录',
    'usage.note': 'v1 数据来自 /reqstat/tail 最近 1000 条记录，更早的历史需要后端按天聚合端点后接入。',
    'req.from': '起始日期',
    'req.to': '结束日期',
    'req.size': '每页',
    'req.clear': '清除筛选',
    'req.time': '时间',
    'req.cache': '缓存',
    'req.accept': '接受率',
    'req.prev_page': '上一页',
    'req.next_page': '下一页',
    'req.note_server': '服务端分页（/reqstat/page），可翻阅全部历史；日期与 finish/drafter 为前端过滤（过滤时仅覆盖最近 1000 条）。',
    'req.note_filtered': '已设筛选：后端不支持按条件检索，仅在 /reqstat/tail 最近 1000 条内过滤分页。',
    'ovr.on': '开',
    'ovr.off': '关',
    'ovr.title': '服务端采样覆盖',
    'ovr.hint': '跟随客户端：不干预。默认值：仅在客户端没传该字段时使用。强制：无论客户端传什么都替换（max_tokens 为上限：更大的值压到此值）。作用于 /v1/chat/completions、/v1/responses 和 /v1/completions；思考相关字段对 completions 无效。被改写的字段在响应头 X-Tavrin-Overrides 中列出。保存后立即生效，并在服务端持久化，重启后仍保留。',
    'ovr.th_param': '参数',
    'ovr.th_mode': '模式',
    'ovr.th_value': '值',
    'ovr.th_note': '说明',
    'ovr.mode_client': '跟随客户端',
    'ovr.mode_default': '默认值',
    'ovr.mode_force': '强制',
    'ovr.bool_on': '开 (true)',
    'ovr.bool_off': '关 (false)',
    'ovr.save': '保存',
    'ovr.reload': '重新读取',
    'ovr.clear': '清空',
    'ovr.key_ph': '管理密钥 (TAVRIN_API_ADMIN_KEY)',
    'ovr.s_dirty': '有未保存的修改',
    'ovr.s_loaded': '已读取',
    'ovr.s_saved': '已保存并生效',
    'ovr.s_applied': '已生效，但未能写入文件',
    'ovr.e_read': '读取失败：{m}',
    'ovr.e_save': '保存失败：{m}',
    'ovr.e_persist': '持久化失败：{m}（重启后会丢失）',
    'ovr.e_http': 'HTTP {s}',
    'ovr.confirm_reload': '丢弃未保存的修改？',
    'ovr.confirm_clear': '清空服务端覆盖表，所有参数改为跟随客户端？',
    'ovr.meta_persist': '持久化文件：{p}',
    'ovr.meta_memory': '仅内存（未持久化）',
    'ovr.e_need': '{k} 需要填写数值',
    'ovr.e_num': '{k} 不是有效数字',
    'ovr.e_int': '{k} 必须是整数',
    'ovr.e_range': '{k} 超出范围 {lo} ~ {hi}',
    'ovr.f_thinking': '思考 (enable_thinking)',
    'ovr.f_effort': '思考强度 (reasoning_effort)',
    'ovr.f_preserve': '保留思考 (preserve_thinking)',
    'ovr.n_thinking': '关 = 模板关闭思考，不输出 reasoning_content；客户端不传时为开',
    'ovr.n_effort': 'low / medium / xhigh（客户端传 high→xhigh，minimal→low）；仅思考开启时有效',
    'ovr.n_preserve': '多轮时历史 assistant 的思考是否放回提示词；不传时保留',
    'ovr.n_temperature': '0 = 贪心；客户端不传时为 1.0。强制 0 时会去掉请求里的 logprobs',
    'ovr.n_top_p': '客户端不传时为 0.95',
    'ovr.n_top_k': '0 = 不限；客户端不传时为 20',
    'ovr.n_min_p': '客户端不传时为 0',
    'ovr.n_presence': '-2 ~ 2',
    'ovr.n_frequency': '-2 ~ 2',
    'ovr.n_max_tokens': '默认值 = 客户端没给输出上限时用它；强制 = 输出上限，客户端给得更大时压到此值',
    'eng.status': '引擎状态',
    'eng.start': '启动引擎',
    'eng.stop': '停止引擎',
    'eng.state_stopped': '已停止',
    'eng.state_starting': '启动中（冷加载可能要几分钟）',
    'eng.state_running': '运行中',
    'eng.state_exited': '异常退出',
    'eng.pid': 'PID',
    'eng.log': '日志',
    'eng.external_tag': '外部进程（由其它启动器拉起，此处不能停止）',
    'eng.nocontrol': '当前平台（Linux）不支持网页启停引擎：下方配置保存后由下次启动（start_vwt.sh / start_gguf.sh）生效。',
    'eng.confirm_stop': '停止引擎会中断正在进行的生成。确定停止？',
    'eng.e_start': '启动失败：{m}',
    'eng.e_stop': '停止失败：{m}',
    'cfg.title': '引擎配置 (service.conf)',
    'cfg.hint': '保存会写入 service.conf（旧内容备份为 .bak），下次启动引擎时生效；正在运行的引擎和 API 端口不受影响。被环境变量覆盖的键不可编辑。',
    'cfg.grp_weights': '权重文件',
    'cfg.grp_ctx': '上下文与缓存',
    'cfg.grp_net': '网络',
    'cfg.weights_ver': '权重版本',
    'cfg.ver_v1': 'V1（单文件，n-gram 内嵌主权重）',
    'cfg.ver_v2': 'V2（主权重 + 独立 n-gram 文件）',
    'cfg.ver_gguf': 'GGUF（仅 Linux 脚本启动）',
    'cfg.save': '保存配置',
    'cfg.reload': '重新读取',
    'cfg.s_dirty': '有未保存的修改',
    'cfg.s_loaded': '已读取',
    'cfg.s_saved': '已保存，下次启动引擎时生效',
    'cfg.s_saved_env': '已保存，但这些键被环境变量覆盖，需清除环境变量才生效：{k}',
    'cfg.e_read': '读取失败：{m}',
    'cfg.e_save': '保存失败：{m}',
    'cfg.env_badge': 'env 覆盖',
    'cfg.confirm_reload': '丢弃未保存的修改？',
    'cfg.pick_ph': '手动输入，或点浏览选择（项目根目录）',
    'cfg.browse': '浏览',
    'cfg.pick_empty': '此目录下没有可选条目',
    'cfg.pick_here': '选择此目录',
    'cfg.up': '上一级',
    'cfg.dir_tag': '目录',
    'cfg.e_files': '文件列表加载失败：{m}',
  },
  en: {
    'app.title': 'Tavrin-Server console',
    'hint.theme': 'Toggle light/dark theme',
    'nav.overview': 'Overview',
    'nav.usage': 'Usage',
    'nav.requests': 'Requests',
    'nav.sample': 'Sampling',
    'nav.engine': 'Engine',
    'common.loading': 'Loading…',
    'common.refresh': 'Refresh',
    'common.all': 'All',
    'common.read_failed': 'read failed',
    'common.close': 'Close',
    'common.requests': 'Requests',
    'stamp.updated': 'Updated',
    'stamp.failed': 'request failed',
    'ov.status': 'Service status',
    'ov.model': 'Model config',
    'ov.mem': 'Memory',
    'ov.power': 'Power',
    'power.socket': 'Socket',
    'power.gfx': 'GPU',
    'power.cpu': 'CPU',
    'power.na': 'power reading unavailable',
    'health.status': 'Status',
    'health.busy_field': 'Busy',
    'health.busy_yes': 'generating',
    'health.busy_no': 'idle',
    'health.inflight': 'In flight',
    'health.model': 'Model',
    'health.context': 'Context',
    'health.slots': 'Slots',
    'health.slots_shared': ' (shared pool ',
    'health.rope_off': 'off',
    'health.tool': 'Tool calls',
    'health.tool_on': 'parsing enabled',
    'health.tool_off': 'passthrough',
    'health.vision': 'Images',
    'health.vision_on': 'accepted',
    'health.vision_off': 'rejected',
    'led.pwr_tip': 'Power: console page loaded',
    'led.link_tip': 'Connection to the API: off = page lost contact with the API',
    'led.warn_tip': 'Warning: green = all clear; red = API unreachable or engine exited unexpectedly',
    'led.eng': 'ENG',
    'led.eng_tip_idle': 'Engine ready (idle)',
    'led.eng_tip_busy': 'Engine generating',
    'led.eng_tip_starting': 'Engine starting…',
    'led.eng_tip_stopped': 'Engine not started (start it from the Engine page or tray menu)',
    'led.eng_tip_exited': 'Engine exited unexpectedly (see engine log)',
    'led.eng_tip_down': 'Lost connection to the API',
    'led.eng_external': ' (external)',
    'mem.vram': 'VRAM',
    'mem.resident': 'Engine resident',
    'mem.vram_peak': 'VRAM peak',
    'mem.rss': 'RSS (host)',
    'mem.pinned': 'Pinned',
    'mem.accessible': 'GPU-accessible committed',
    'mem.offline': 'engine offline (/memory unavailable)',
    'usage.range': 'Range',
    'usage.d7': 'Last 7 days',
    'usage.d14': 'Last 14 days',
    'usage.d30': 'Last 30 days',
    'usage.cached': 'Cache hits',
    'usage.prompt_tokens': 'Prompt tokens',
    'usage.output_tokens': 'Output tokens',
    'usage.empty': 'no requests in range',
    'usage.note': 'v1: newest 1000 records via /reqstat/tail; older history needs a backend per-day aggregation endpoint.',
    'req.from': 'From',
    'req.to': 'To',
    'req.size': 'Per page',
    'req.clear': 'Clear filters',
    'req.time': 'Time',
    'req.cache': 'Cached',
    'req.accept': 'Acceptance',
    'req.prev_page': 'Previous',
    'req.next_page': 'Next',
    'req.note_server': 'Server-side paging (/reqstat/page) over the full history; date and finish/drafter filters are client-side (newest 1000 records only).',
    'req.note_filtered': 'Filters active: the backend has no conditional search, so filtering covers only the newest 1000 records from /reqstat/tail.',
    'ovr.on': 'on',
    'ovr.off': 'off',
    'ovr.title': 'Server sampling overrides',
    'ovr.hint': 'Follow client: no interference. Default: used only when the client omitted the field. Force: replaces whatever the client sent (for max_tokens it is a cap: larger values clamp to it). Applies to /v1/chat/completions, /v1/responses and /v1/completions; thinking fields have no effect on completions. Rewritten fields are reported in the X-Tavrin-Overrides response header. Saving takes effect immediately and is persisted server-side, surviving restarts.',
    'ovr.th_param': 'Parameter',
    'ovr.th_mode': 'Mode',
    'ovr.th_value': 'Value',
    'ovr.th_note': 'Note',
    'ovr.mode_client': 'Follow client',
    'ovr.mode_default': 'Default',
    'ovr.mode_force': 'Force',
    'ovr.bool_on': 'on (true)',
    'ovr.bool_off': 'off (false)',
    'ovr.save': 'Save',
    'ovr.reload': 'Reload',
    'ovr.clear': 'Clear',
    'ovr.key_ph': 'Admin key (TAVRIN_API_ADMIN_KEY)',
    'ovr.s_dirty': 'unsaved changes',
    'ovr.s_loaded': 'loaded',
    'ovr.s_saved': 'saved & applied',
    'ovr.s_applied': 'applied, but not written to file',
    'ovr.e_read': 'read failed: {m}',
    'ovr.e_save': 'save failed: {m}',
    'ovr.e_persist': 'persist failed: {m} (lost on restart)',
    'ovr.e_http': 'HTTP {s}',
    'ovr.confirm_reload': 'Discard unsaved changes?',
    'ovr.confirm_clear': 'Clear the override table so every field follows the client?',
    'ovr.meta_persist': 'persist file: {p}',
    'ovr.meta_memory': 'memory only (not persisted)',
    'ovr.e_need': '{k} needs a value',
    'ovr.e_num': '{k} is not a valid number',
    'ovr.e_int': '{k} must be an integer',
    'ovr.e_range': '{k} out of range {lo} ~ {hi}',
    'ovr.f_thinking': 'Thinking (enable_thinking)',
    'ovr.f_effort': 'Effort (reasoning_effort)',
    'ovr.f_preserve': 'Keep thinking (preserve_thinking)',
    'ovr.n_thinking': 'off = template disables thinking, no reasoning_content; on when client omits',
    'ovr.n_effort': 'low / medium / xhigh (client high→xhigh, minimal→low); only when thinking is on',
    'ovr.n_preserve': 'whether past assistant reasoning goes back into the prompt; kept when omitted',
    'ovr.n_temperature': '0 = greedy; 1.0 when the client omits it. Forcing 0 strips logprobs',
    'ovr.n_top_p': '0.95 when the client omits it',
    'ovr.n_top_k': '0 = unlimited; 20 when omitted',
    'ovr.n_min_p': '0 when the client omits it',
    'ovr.n_presence': '-2 ~ 2',
    'ovr.n_frequency': '-2 ~ 2',
    'ovr.n_max_tokens': 'default = used when the client gives no output cap; force = cap, larger client values clamp to it',
    'eng.status': 'Engine status',
    'eng.start': 'Start engine',
    'eng.stop': 'Stop engine',
    'eng.state_stopped': 'stopped',
    'eng.state_starting': 'starting (a cold load can take minutes)',
    'eng.state_running': 'running',
    'eng.state_exited': 'exited unexpectedly',
    'eng.pid': 'PID',
    'eng.log': 'Log',
    'eng.external_tag': 'external process (started by another launcher; cannot be stopped here)',
    'eng.nocontrol': 'Engine start/stop from the web console is not supported on this platform (Linux): saved config takes effect on the next start via start_vwt.sh / start_gguf.sh.',
    'eng.confirm_stop': 'Stopping the engine interrupts any ongoing generation. Stop now?',
    'eng.e_start': 'start failed: {m}',
    'eng.e_stop': 'stop failed: {m}',
    'cfg.title': 'Engine configuration (service.conf)',
    'cfg.hint': 'Saving writes service.conf (previous content backed up to .bak) and takes effect on the next engine start; the running engine and API port are unaffected. Keys overridden by environment variables are disabled.',
    'cfg.grp_weights': 'Weight files',
    'cfg.grp_ctx': 'Context and cache',
    'cfg.grp_net': 'Network',
    'cfg.weights_ver': 'Weights version',
    'cfg.ver_v1': 'V1 (single file, n-gram embedded)',
    'cfg.ver_v2': 'V2 (main weights + separate n-gram)',
    'cfg.ver_gguf': 'GGUF (started via Linux scripts only)',
    'cfg.save': 'Save config',
    'cfg.reload': 'Reload',
    'cfg.s_dirty': 'unsaved changes',
    'cfg.s_loaded': 'loaded',
    'cfg.s_saved': 'saved; takes effect on the next engine start',
    'cfg.s_saved_env': 'saved, but these keys are overridden by environment variables: {k}',
    'cfg.e_read': 'read failed: {m}',
    'cfg.e_save': 'save failed: {m}',
    'cfg.env_badge': 'env override',
    'cfg.confirm_reload': 'Discard unsaved changes?',
    'cfg.pick_ph': 'type manually, or browse (project root)',
    'cfg.browse': 'Browse',
    'cfg.pick_empty': 'no selectable entries in this folder',
    'cfg.pick_here': 'Select this folder',
    'cfg.up': 'up one level',
    'cfg.dir_tag': 'dir',
    'cfg.e_files': 'file list load failed: {m}',
  },
};

const PAGES = ['overview', 'usage', 'requests', 'sample', 'engine'];
const ENTER = {
  overview: () => enterOverview(),
  usage: () => enterUsage(),
  requests: () => enterRequests(),
  sample: () => enterSample(),
  engine: () => enterEngine(),
};

let LANG = 'zh';
let currentPage = '';
const reqCache = { records: null, fetchedAt: 0, error: null };
const reqState = { offset: 0, seq: 0 };
let usageAgg = [];
let ovTimer = null;
let ledTimer = null;

const $ = (id) => document.getElementById(id);

function storeGet(key) {
  try {
    return localStorage.getItem(key);
  } catch (e) {
    return null;
  }
}

function storeSet(key, value) {
  try {
    localStorage.setItem(key, value);
  } catch (e) {
    // storage unavailable: the choice lasts for this load only
  }
}

// ---- texts ----

function t(key) {
  const own = I18N[LANG][key];
  if (own !== undefined) return own;
  const zh = I18N.zh[key];
  return zh !== undefined ? zh : key;
}

function fmtMsg(key, vals) {
  let s = t(key);
  for (const name of Object.keys(vals)) s = s.split('{' + name + '}').join(String(vals[name]));
  return s;
}

function locale() {
  return LANG === 'en' ? 'en-US' : 'zh-CN';
}

function pickLang() {
  const stored = storeGet('tavrin-lang');
  if (stored === 'zh' || stored === 'en') return stored;
  const nav = (navigator.language || 'zh').toLowerCase();
  return nav.startsWith('zh') ? 'zh' : 'en';
}

function applyLang() {
  document.documentElement.lang = LANG === 'en' ? 'en' : 'zh-CN';
  for (const el of document.querySelectorAll('[data-i18n]')) el.textContent = t(el.dataset.i18n);
  for (const el of document.querySelectorAll('[data-i18n-title]')) el.title = t(el.dataset.i18nTitle);
  for (const el of document.querySelectorAll('[data-i18n-placeholder]')) el.placeholder = t(el.dataset.i18nPlaceholder);
  for (const el of document.querySelectorAll('[data-i18n-label]')) el.setAttribute('aria-label', t(el.dataset.i18nLabel));
  const btn = $('lang-btn');
  btn.querySelector('.hw-switch-label').textContent = LANG === 'zh' ? 'EN' : '中文';
  btn.classList.toggle('on', LANG === 'zh');
  btn.title = LANG === 'zh' ? 'Switch to English' : '切换到中文';
  // Both switches are named in the page's language, the language switch's name
  // holding its visible label; pressed means the knob is down.
  btn.setAttribute('aria-pressed', String(LANG === 'zh'));
  btn.setAttribute('aria-label', LANG === 'zh' ? '中文界面，切换到 EN' : 'Chinese interface, switch to 中文');
  $('theme-btn').setAttribute('aria-label', LANG === 'zh' ? '深色主题' : 'Dark theme');
}

function toggleLang() {
  LANG = LANG === 'zh' ? 'en' : 'zh';
  storeSet('tavrin-lang', LANG);
  applyLang();
  if (currentPage === 'overview') {
    refreshHealth();
    refreshMemory();
    refreshPower();
  } else if (currentPage === 'usage') {
    if (reqCache.records) renderUsage();
  } else if (currentPage === 'requests') {
    renderRequests(false);
  } else if (currentPage === 'sample') {
    syncSampleLang();
  } else if (currentPage === 'engine') {
    syncEngineLang();
  }
}

// ---- theme ----

function applyTheme(name) {
  const dark = name === 'dark';
  document.documentElement.setAttribute('data-theme', name);
  const btn = $('theme-btn');
  btn.querySelector('.hw-switch-label').textContent = dark ? '☾' : '☀';
  btn.classList.toggle('on', dark);
  btn.setAttribute('aria-pressed', String(dark));
  storeSet('tavrin-theme', name);
}

function initTheme() {
  const stored = storeGet('tavrin-theme');
  if (stored) applyTheme(stored);
  else applyTheme(window.matchMedia && matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light');
}

function toggleTheme() {
  applyTheme(document.documentElement.getAttribute('data-theme') === 'dark' ? 'light' : 'dark');
  if (currentPage === 'usage') drawUsageChart();
}

// ---- routing ----

function hashPage() {
  return location.hash.replace(/^#\/?/, '') || 'overview';
}

// Calls stop() once the page's section changes class while another page is current.
function onLeave(page, stop) {
  const obs = new MutationObserver(() => {
    if (currentPage !== page) {
      obs.disconnect();
      stop();
    }
  });
  obs.observe($('page-' + page), { attributes: true, attributeFilter: ['class'] });
  return obs;
}

function showPage(name) {
  if (!PAGES.includes(name)) name = 'overview';
  currentPage = name;
  for (const p of PAGES) $('page-' + p).classList.toggle('hidden', p !== name);
  for (const b of document.querySelectorAll('.nav-btn')) b.classList.toggle('active', b.dataset.route === name);
  ENTER[name]();
}

// ---- fetching ----

async function getJSON(url) {
  const r = await fetch(url, { cache: 'no-store' });
  if (!r.ok) {
    let body = '';
    try {
      body = await r.text();
    } catch (e) {
      // no body
    }
    const m = /"message"\s*:\s*"((?:[^"\\]|\\.)*)"/.exec(body);
    let msg = r.status + ' ' + r.statusText;
    if (m) {
      let text = m[1];
      try {
        text = JSON.parse('"' + m[1] + '"');
      } catch (e) {
        // keep the raw text
      }
      msg += ': ' + text;
    }
    throw new Error(msg);
  }
  return r.json();
}

// POSTs `body` (none when undefined) with the key typed into `keyId`; a refusal
// throws the server's reason and, on 401, reveals the key field.
async function postAdmin(url, body, keyId) {
  const headers = {};
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  const key = $(keyId).value.trim();
  if (key) headers['X-Admin-Key'] = key;
  const r = await fetch(url, {
    method: 'POST',
    headers,
    body: body === undefined ? undefined : JSON.stringify(body),
    cache: 'no-store',
  });
  let data = null;
  try {
    data = await r.json();
  } catch (e) {
    data = null;
  }
  if (!r.ok) {
    if (r.status === 401) $(keyId).classList.remove('hidden');
    const err = data && data.error;
    throw new Error((err && err.message) || (err && err.type) || fmtMsg('ovr.e_http', { s: r.status }));
  }
  return data || {};
}

// ---- formatting ----

function fmtInt(n) {
  return Number(n || 0).toLocaleString('en-US');
}

function fmtBytes(n) {
  if (n === null || n === undefined) return '—';
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let v = Number(n);
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return (i === 0 ? String(v) : v.toFixed(2)) + ' ' + units[i];
}

function fmtMs(ms) {
  return ms >= 10000 ? (ms / 1000).toFixed(1) + ' s' : Math.round(ms) + ' ms';
}

function clockText(d) {
  return d.toLocaleTimeString(locale(), { hour12: false });
}

function fmtTime(ms) {
  return new Date(ms).toLocaleString(locale(), { hour12: false });
}

function fmtDay(ms) {
  const d = new Date(ms);
  const two = (n) => String(n).padStart(2, '0');
  return d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate());
}

function tokPerS(tokens, ms) {
  return ms > 0 ? fmtInt(Math.round((tokens * 1000) / ms)) : '—';
}

function compactNum(v) {
  if (v >= 1e9) return (v / 1e9).toFixed(1) + 'B';
  if (v >= 1e6) return (v / 1e6).toFixed(1) + 'M';
  if (v >= 1e3) return (v / 1e3).toFixed(1) + 'k';
  return String(Math.round(v));
}

function niceCeil(v) {
  const p = Math.pow(10, Math.floor(Math.log10(v)));
  const m = v / p;
  for (const f of [1, 2, 5]) if (f >= m) return p * f;
  return p * 10;
}

function stampNow(el, when = new Date()) {
  el.textContent = t('stamp.updated') + ' ' + clockText(when);
}

function stampErr(el, e) {
  el.textContent = t('stamp.failed') + ' ' + e.message;
}

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

// Values that are elements go in as they are (only ones this script built); the rest as text.
function fillKv(list, pairs) {
  list.replaceChildren();
  for (const [label, value] of pairs) {
    const row = el('div', 'kv-row');
    row.append(el('dt', '', label));
    const dd = el('dd');
    if (value instanceof Node) dd.append(value);
    else dd.textContent = String(value);
    row.append(dd);
    list.append(row);
  }
}

function pill(text, cls) {
  return el('span', 'pill' + (cls ? ' ' + cls : ''), text);
}

// Sets each [button, disabled] pair. A focused button that this disables hands
// focus to the first element of `then` that is enabled and shown, so focus
// never falls back to the page body.
function setDisabled(pairs, then) {
  const focused = document.activeElement;
  for (const [b, off] of pairs) b.disabled = off;
  if (!pairs.some(([b]) => b === focused && b.disabled)) return;
  const next = then.find((e) => !e.disabled && e.getClientRects().length > 0);
  if (next) next.focus();
}

function engStateClass(state) {
  return { running: 'ok', starting: 'busy', exited: 'err' }[state] || '';
}

// ---- engine lamp ----

function updateEngLed(h) {
  const state = h.engine || 'stopped';
  let cls = 'stopped';
  if (state === 'running') cls = h.busy ? 'busy' : 'idle';
  else if (state === 'starting' || state === 'exited') cls = state;
  const dot = $('busy-dot');
  dot.className = 'brand-dot ' + cls;
  dot.title = t('led.eng_tip_' + cls) + (h.engine_external ? t('led.eng_external') : '');
}

function engLedDown() {
  const dot = $('busy-dot');
  dot.className = 'brand-dot down';
  dot.title = t('led.eng_tip_down');
}

function pollLed() {
  if (document.hidden) return;
  getJSON('/health').then(updateEngLed, engLedDown);
}

// ---- overview ----

function enterOverview() {
  refreshHealth();
  refreshMemory();
  refreshPower();
  if (ovTimer) clearInterval(ovTimer);
  let ticks = 0;
  const timer = setInterval(() => {
    if (currentPage !== 'overview' || document.hidden) return;
    ticks++;
    refreshHealth();
    refreshPower();
    if (ticks % 5 === 0) refreshMemory();
  }, 2000);
  ovTimer = timer;
  onLeave('overview', () => clearInterval(timer));
}

async function refreshHealth() {
  let h;
  try {
    h = await getJSON('/health');
  } catch (e) {
    engLedDown();
    stampErr($('overview-stamp'), e);
    return;
  }
  updateEngLed(h);
  renderHealth(h);
  stampNow($('overview-stamp'));
}

function renderHealth(h) {
  const en = LANG === 'en';
  const state = h.engine || 'stopped';
  const q = h.queued || 0;
  let inflight = fmtInt(h.in_flight || 0);
  if (q) inflight += (en ? ' (queued ' : '（排队 ') + fmtInt(q) + (en ? ')' : '）');
  fillKv($('ov-status'), [
    [t('health.status'), pill(h.status === 'ok' ? 'ok' : String(h.status), 'ok')],
    [t('eng.status'), pill(t('eng.state_' + state) + (h.engine_external ? t('led.eng_external') : ''), engStateClass(state))],
    [t('health.busy_field'), h.busy ? pill(t('health.busy_yes'), 'busy') : pill(t('health.busy_no'), 'ok')],
    [t('health.inflight'), inflight],
  ]);
  let slots = fmtInt(h.slots) + ' × ' + fmtInt(h.slot_ctx);
  if (h.kv_pool > 0 && h.kv_pool < h.slots * h.slot_ctx) {
    slots += t('health.slots_shared') + fmtInt(h.kv_pool) + (en ? ')' : '）');
  }
  const rope = h.rope_scaling;
  const rows = [
    [t('health.model'), h.model || '—'],
    [t('health.context'), fmtInt(h.context)],
    [t('health.slots'), slots],
    ['RoPE', rope ? rope.type + ' × ' + rope.factor : t('health.rope_off')],
  ];
  if (h.tool_calls) rows.push([t('health.tool'), t(h.tool_calls.parsed ? 'health.tool_on' : 'health.tool_off')]);
  if (h.vision) rows.push([t('health.vision'), t(h.vision.accepted ? 'health.vision_on' : 'health.vision_off')]);
  fillKv($('ov-model'), rows);
}

function memBar(label, used, total) {
  const row = el('div', 'bar-row');
  const track = el('div', 'bar-track');
  const fill = el('div', 'bar-fill');
  fill.style.width = (total > 0 ? Math.min(100, (used / total) * 100) : 0).toFixed(1) + '%';
  track.append(fill);
  row.append(el('span', 'bar-label', label), track, el('span', 'bar-value', fmtBytes(used) + ' / ' + fmtBytes(total)));
  return row;
}

async function refreshMemory() {
  let m;
  try {
    m = await getJSON('/memory');
  } catch (e) {
    $('mem-bars').replaceChildren(el('div', 'muted', t('mem.offline')));
    return;
  }
  const total = m.hip_total_bytes || 0;
  $('mem-bars').replaceChildren(
    memBar(t('mem.vram'), total - (m.hip_free_bytes || 0), total),
    memBar(t('mem.resident'), m.device_current_bytes || 0, total),
  );
  fillKv($('ov-memory'), [
    [t('mem.vram_peak'), fmtBytes(m.device_peak_bytes)],
    [t('mem.rss'), fmtBytes(m.process_rss_bytes)],
    [t('mem.pinned'), fmtBytes(m.process_locked_bytes)],
    [t('mem.accessible'), fmtBytes(m.gpu_accessible_committed_bytes)],
  ]);
}

async function refreshPower() {
  let p;
  try {
    p = await getJSON('/power');
  } catch (e) {
    fillKv($('ov-power'), [[t('ov.power'), t('common.read_failed')]]);
    return;
  }
  if (!p.available) {
    fillKv($('ov-power'), [[t('ov.power'), t('power.na')]]);
    return;
  }
  const rows = [];
  for (const [key, label] of [['socket_watts', 'power.socket'], ['gfx_watts', 'power.gfx'], ['cpu_watts', 'power.cpu']]) {
    if (p[key] !== null && p[key] !== undefined) rows.push([t(label), p[key] + ' W']);
  }
  fillKv($('ov-power'), rows);
}

// ---- statistics cache ----

async function loadReqstat(force) {
  if (!force && reqCache.records && Date.now() - reqCache.fetchedAt < 30000) return;
  try {
    const j = await getJSON('/reqstat/tail?n=1000');
    reqCache.records = (j.records || []).slice().sort((a, b) => b.ts_ms - a.ts_ms);
    reqCache.fetchedAt = Date.now();
    reqCache.error = null;
  } catch (e) {
    reqCache.error = e;
    throw e;
  }
}

// ---- usage ----

function enterUsage() {
  return loadUsage(false);
}

function refreshUsage() {
  return loadUsage(true);
}

// After a failed read the records read earlier stay, drawn in the current
// language under the failure's stamp.
async function loadUsage(force) {
  try {
    await loadReqstat(force);
  } catch (e) {
    // stamped below
  }
  if (reqCache.records) renderUsage();
  else stampErr($('usage-stamp'), reqCache.error);
}

function renderUsage() {
  const days = Number($('usage-range').value);
  const start = Date.now() - days * 86400000;
  const byDay = new Map();
  const total = { requests: 0, prompt: 0, cached: 0, output: 0 };
  for (const r of reqCache.records || []) {
    if (r.ts_ms < start) continue;
    const key = fmtDay(r.ts_ms);
    if (!byDay.has(key)) byDay.set(key, { day: key, requests: 0, prompt: 0, cached: 0, output: 0 });
    for (const agg of [byDay.get(key), total]) {
      agg.requests += 1;
      agg.prompt += r.prompt_tokens || 0;
      agg.cached += r.cached_tokens || 0;
      agg.output += r.output_tokens || 0;
    }
  }
  usageAgg = [...byDay.values()].sort((a, b) => (a.day < b.day ? -1 : a.day > b.day ? 1 : 0));
  const items = [
    [total.requests, 'common.requests'],
    [total.prompt, 'usage.prompt_tokens'],
    [total.cached, 'usage.cached'],
    [total.output, 'usage.output_tokens'],
  ].map(([n, key]) => {
    const item = el('div', 'total-item');
    item.append(el('span', 'total-num', fmtInt(n)), el('span', 'small muted', t(key)));
    return item;
  });
  $('usage-totals').replaceChildren(...items);
  drawUsageChart();
  // The stamp tells of the last read: a failure stays until a read succeeds.
  if (reqCache.error) stampErr($('usage-stamp'), reqCache.error);
  else stampNow($('usage-stamp'));
  const note = $('usage-note');
  note.textContent = t('usage.note');
  note.title = t('usage.note');
}

function drawUsageChart() {
  if (currentPage !== 'usage') return;
  const canvas = $('usage-chart');
  const W = canvas.clientWidth;
  const H = canvas.clientHeight;
  if (!W || !H) return;
  const dpr = window.devicePixelRatio || 1;
  canvas.width = Math.round(W * dpr);
  canvas.height = Math.round(H * dpr);
  const ctx = canvas.getContext('2d');
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  const css = getComputedStyle(document.documentElement);
  const color = (name) => css.getPropertyValue(name).trim();
  const cPrompt = color('--chart-prompt');
  const cGen = color('--chart-gen');
  const cGrid = color('--border');
  const cMuted = color('--text-muted');
  ctx.clearRect(0, 0, W, H);

  const n = usageAgg.length;
  if (!n) {
    ctx.fillStyle = cMuted;
    ctx.font = '13px system-ui';
    ctx.textAlign = 'left';
    ctx.textBaseline = 'alphabetic';
    ctx.fillText(t('usage.empty'), 20, 30);
    return;
  }
  const left = 56;
  const top = 10;
  const pw = W - left - 12;
  const ph = H - top - 24;
  const maxV = Math.max(...usageAgg.map((d) => d.prompt + d.output)) || 1;
  const scaleTop = niceCeil(maxV);

  ctx.font = '11px system-ui';
  ctx.textAlign = 'right';
  ctx.textBaseline = 'middle';
  for (let i = 0; i <= 4; i++) {
    const y = Math.round(top + ph - (ph * i) / 4);
    ctx.fillStyle = cGrid;
    ctx.fillRect(left, y, pw, 1);
    ctx.fillStyle = cMuted;
    ctx.fillText(compactNum((scaleTop * i) / 4), left - 6, y);
  }

  const slot = pw / n;
  const bw = Math.min(46, slot * 0.62);
  const every = n > 15 ? Math.ceil(n / 10) : 1;
  ctx.textAlign = 'center';
  ctx.textBaseline = 'top';
  usageAgg.forEach((d, i) => {
    const x = left + slot * i + (slot - bw) / 2;
    const hp = (d.prompt / scaleTop) * ph;
    const hg = (d.output / scaleTop) * ph;
    ctx.fillStyle = cPrompt;
    ctx.fillRect(x, top + ph - hp, bw, hp);
    ctx.fillStyle = cGen;
    ctx.fillRect(x, top + ph - hp - hg, bw, hg);
    if (i % every === 0) {
      ctx.fillStyle = cMuted;
      ctx.fillText(d.day.slice(5), x + bw / 2, top + ph + 6);
    }
  });
}

// ---- requests ----

function localDay(value, endOfDay) {
  const [y, m, d] = value.split('-').map(Number);
  return endOfDay ? new Date(y, m - 1, d, 23, 59, 59, 999).getTime() : new Date(y, m - 1, d).getTime();
}

function enterRequests() {
  reqState.offset = 0;
  renderRequests(false);
}

async function renderRequests(force) {
  const size = Number($('req-size').value);
  const from = $('req-from').value;
  const to = $('req-to').value;
  const finish = $('req-finish').value;
  const drafter = $('req-drafter').value;
  const note = $('req-note');
  const filtered = !!(from || to || finish || drafter);
  let rows;
  let total;
  let pages;
  try {
    if (filtered) {
      // A page answer still in flight must not overwrite this view.
      const seq = ++reqState.seq;
      await loadReqstat(force);
      if (seq !== reqState.seq) return;
      const lo = from ? localDay(from, false) : 0;
      const hi = to ? localDay(to, true) : Infinity;
      const kept = reqCache.records.filter(
        (r) => r.ts_ms >= lo && r.ts_ms <= hi && (!finish || r.finish === finish) && (!drafter || r.drafter === drafter),
      );
      total = kept.length;
      pages = Math.max(1, Math.ceil(total / size));
      if (reqState.offset >= total) reqState.offset = (pages - 1) * size;
      rows = kept.slice(reqState.offset, reqState.offset + size);
      note.textContent = t('req.note_filtered');
      note.title = t('req.note_filtered');
    } else {
      for (let attempt = 0; attempt < 2; attempt++) {
        const seq = ++reqState.seq;
        const j = await getJSON('/reqstat/page?offset=' + reqState.offset + '&limit=' + size);
        if (seq !== reqState.seq) return;
        total = j.total || 0;
        pages = Math.max(1, Math.ceil(total / size));
        rows = (j.records || []).slice().reverse();
        const last = (pages - 1) * size;
        if (reqState.offset > last) {
          reqState.offset = last;
          if (attempt === 0) continue;
        }
        break;
      }
      note.textContent = t('req.note_server');
      note.title = t('req.note_server');
    }
  } catch (e) {
    stampErr($('req-stamp'), e);
    return;
  }
  $('req-table').tBodies[0].replaceChildren(...rows.map(requestRow));
  const P = Math.floor(reqState.offset / size) + 1;
  const T = fmtInt(total);
  $('req-pageinfo').textContent =
    LANG === 'en' ? 'Page ' + P + ' / ' + pages + ' · ' + T + ' records' : '第 ' + P + ' / ' + pages + ' 页 · 共 ' + T + ' 条';
  const prev = $('req-prev');
  const next = $('req-next');
  setDisabled(
    [[prev, reqState.offset <= 0], [next, reqState.offset >= (pages - 1) * size]],
    [prev, next, document.querySelector('#page-requests .table-wrap')],
  );
  // Filtered rows come from the shared cache: a failure of its last read stays.
  if (filtered && reqCache.error) stampErr($('req-stamp'), reqCache.error);
  else stampNow($('req-stamp'));
}

function requestRow(r) {
  const acc = r.acceptance === null || r.acceptance === undefined ? '—' : (r.acceptance * 100).toFixed(1) + '%';
  const cells = [
    [fmtTime(r.ts_ms), ''],
    [fmtInt(r.prompt_tokens), 'r'],
    [fmtInt(r.cached_tokens), 'r'],
    [fmtInt(r.output_tokens), 'r'],
    [fmtMs(r.ttft_ms), 'r'],
    [fmtMs(r.prefill_ms), 'r'],
    [fmtMs(r.decode_ms), 'r'],
    [tokPerS((r.prompt_tokens || 0) - (r.cached_tokens || 0), r.prefill_ms), 'r'],
    [tokPerS(r.output_tokens || 0, r.decode_ms), 'r'],
    [r.drafter || '—', ''],
    [r.finish || '—', ''],
    [acc, 'r'],
  ];
  const tr = el('tr');
  for (const [text, cls] of cells) tr.append(el('td', cls, text));
  return tr;
}

function reqFilterChanged() {
  reqState.offset = 0;
  renderRequests(false);
}

// ---- sampling overrides ----

const OVR_FIELDS = [
  { key: 'enable_thinking', kind: 'bool', def: true, label: 'ovr.f_thinking', note: 'ovr.n_thinking' },
  { key: 'reasoning_effort', kind: 'effort', def: 'xhigh', label: 'ovr.f_effort', note: 'ovr.n_effort' },
  { key: 'preserve_thinking', kind: 'bool', def: true, label: 'ovr.f_preserve', note: 'ovr.n_preserve' },
  { key: 'temperature', kind: 'num', def: 1.0, min: 0, max: 2, step: 0.05, note: 'ovr.n_temperature' },
  { key: 'top_p', kind: 'num', def: 0.95, min: 0, max: 1, step: 0.01, note: 'ovr.n_top_p' },
  { key: 'top_k', kind: 'int', def: 20, min: 0, max: 2147483647, step: 1, note: 'ovr.n_top_k' },
  { key: 'min_p', kind: 'num', def: 0, min: 0, max: 1, step: 0.01, note: 'ovr.n_min_p' },
  { key: 'presence_penalty', kind: 'num', def: 0, min: -2, max: 2, step: 0.1, note: 'ovr.n_presence' },
  { key: 'frequency_penalty', kind: 'num', def: 0, min: -2, max: 2, step: 0.1, note: 'ovr.n_frequency' },
  { key: 'max_tokens', kind: 'int', def: 32768, min: 1, max: 2147483647, step: 1, note: 'ovr.n_max_tokens' },
];

let ovrBuilt = false;
let ovrDirty = false;
let ovrLastState = null;
const ovrRows = {};

// An element whose text follows the language (applyLang rewrites it).
function i18nEl(tag, cls, key) {
  const e = el(tag, cls, t(key));
  e.dataset.i18n = key;
  return e;
}

function option(value, key, text) {
  const o = key ? i18nEl('option', '', key) : el('option', '', text);
  o.value = value;
  return o;
}

function enterSample() {
  buildSampleTable();
  syncSampleLang();
  loadSample();
}

function markSampleDirty() {
  ovrDirty = true;
  $('ovr-status').textContent = t('ovr.s_dirty');
}

function buildSampleTable() {
  if (ovrBuilt) return;
  ovrBuilt = true;
  const body = $('ovr-body');
  for (const f of OVR_FIELDS) {
    const tr = el('tr');
    const mode = el('select', 'ovr-mode');
    for (const m of ['client', 'default', 'force']) mode.append(option(m, 'ovr.mode_' + m));
    let value;
    if (f.kind === 'bool') {
      value = el('select');
      value.append(option('true', 'ovr.bool_on'), option('false', 'ovr.bool_off'));
    } else if (f.kind === 'effort') {
      value = el('select');
      for (const v of ['low', 'medium', 'xhigh']) value.append(option(v, '', v));
    } else {
      value = el('input');
      value.type = 'number';
      value.min = f.min;
      value.max = f.max;
      value.step = f.step;
    }
    value.className = 'ovr-value';
    mode.addEventListener('change', () => {
      syncSampleRow(f.key);
      markSampleDirty();
    });
    value.addEventListener('input', markSampleDirty);
    value.addEventListener('change', markSampleDirty);
    const param = f.label ? i18nEl('td', 'ovr-param', f.label) : el('td', 'ovr-param', f.key);
    const modeCell = el('td');
    modeCell.append(mode);
    const valueCell = el('td');
    valueCell.append(value);
    tr.append(param, modeCell, valueCell, i18nEl('td', 'ovr-note', f.note));
    body.append(tr);
    ovrRows[f.key] = { tr, mode, value };
  }
}

function syncSampleRow(key) {
  const { tr, mode, value } = ovrRows[key];
  value.disabled = mode.value === 'client';
  tr.classList.toggle('mode-force', mode.value === 'force');
  tr.classList.toggle('mode-default', mode.value === 'default');
}

function syncSampleLang() {
  for (const f of OVR_FIELDS) {
    const { mode, value } = ovrRows[f.key];
    const param = f.label ? t(f.label) : f.key;
    mode.setAttribute('aria-label', param + ' ' + t('ovr.th_mode'));
    value.setAttribute('aria-label', param + ' ' + t('ovr.th_value'));
  }
  const s = ovrLastState;
  $('ovr-meta').textContent = s && s.persist_path ? fmtMsg('ovr.meta_persist', { p: s.persist_path }) : t('ovr.meta_memory');
}

function fillSample(state) {
  ovrLastState = state;
  const table = state.overrides || {};
  for (const f of OVR_FIELDS) {
    const entry = table[f.key];
    const { mode, value } = ovrRows[f.key];
    mode.value = entry && (entry.mode === 'default' || entry.mode === 'force') ? entry.mode : 'client';
    value.value = String(entry ? entry.value : f.def);
    syncSampleRow(f.key);
  }
  $('ovr-key').classList.toggle('hidden', !state.admin_key_required);
  syncSampleLang();
  ovrDirty = false;
}

function showErr(id, text) {
  const e = $(id);
  e.textContent = text;
  e.classList.remove('hidden');
}

function hideErr(id) {
  $(id).classList.add('hidden');
}

async function loadSample() {
  let state;
  try {
    state = await getJSON('/admin/overrides');
  } catch (e) {
    showErr('ovr-err', fmtMsg('ovr.e_read', { m: e.message }));
    return;
  }
  fillSample(state);
  hideErr('ovr-err');
  $('ovr-status').textContent = t('ovr.s_loaded') + ' ' + clockText(new Date());
}

// The table of the rows not following the client, or null after showing the first bad value.
function getSample() {
  const table = {};
  for (const f of OVR_FIELDS) {
    const { mode, value } = ovrRows[f.key];
    if (mode.value === 'client') continue;
    let v;
    if (f.kind === 'bool') v = value.value === 'true';
    else if (f.kind === 'effort') v = value.value;
    else {
      const s = value.value.trim();
      let err = null;
      v = Number(s);
      if (s === '') err = fmtMsg('ovr.e_need', { k: f.key });
      else if (!Number.isFinite(v)) err = fmtMsg('ovr.e_num', { k: f.key });
      else if (f.kind === 'int' && !Number.isInteger(v)) err = fmtMsg('ovr.e_int', { k: f.key });
      else if (v < f.min || v > f.max) err = fmtMsg('ovr.e_range', { k: f.key, lo: f.min, hi: f.max });
      if (err) {
        showErr('ovr-err', err);
        return null;
      }
    }
    table[f.key] = { mode: mode.value, value: v };
  }
  return table;
}

async function postSample(table) {
  let state;
  try {
    state = await postAdmin('/admin/overrides', table, 'ovr-key');
  } catch (e) {
    showErr('ovr-err', fmtMsg('ovr.e_save', { m: e.message }));
    return;
  }
  fillSample(state);
  hideErr('ovr-err');
  const time = ' ' + clockText(new Date());
  if (state.saved) {
    $('ovr-status').textContent = t('ovr.s_saved') + time;
  } else {
    $('ovr-status').textContent = t('ovr.s_applied') + time;
    showErr('ovr-err', fmtMsg('ovr.e_persist', { m: state.save_error || '?' }));
  }
}

// ---- engine and configuration ----

const CFG_GROUPS = [
  ['cfg.grp_weights', ['MODEL_FILE', 'NGRAM_FILE', 'OVERLAY_FILE', 'MTP_FILE', 'VISION_FILE', 'GGUF_FILE', 'GGUF_MTP_FILE', 'GGUF_VISION_FILE', 'TOKENIZER_DIR']],
  ['cfg.grp_ctx', ['MAX_CONTEXT', 'PARALLEL', 'KV_POOL_TOKENS', 'KV_PAGED', 'PREFILL_CHUNK', 'ROPE_FACTOR', 'KVSNAP_MAX_GB']],
  ['cfg.grp_net', ['ENGINE_HOST', 'ENGINE_PORT', 'API_HOST', 'API_PORT']],
];
const CFG_FILE_KEYS = CFG_GROUPS[0][1];
const CFG_VER_IDS = ['v1', 'v2', 'gguf'];
const CFG_VER_KEYS = {
  v1: ['MODEL_FILE', 'OVERLAY_FILE', 'MTP_FILE', 'VISION_FILE'],
  v2: ['MODEL_FILE', 'NGRAM_FILE', 'MTP_FILE', 'VISION_FILE'],
  gguf: ['GGUF_FILE', 'GGUF_MTP_FILE', 'GGUF_VISION_FILE'],
};

let cfgBuilt = false;
let cfgDirty = false;
let cfgVer = 'v1';
const cfgInputs = {};
const cfgBadges = {};
const cfgRows = {};
let engTimer = null;
let engLastStatus = null; // the status on screen; kept after a failed read
let engStatusFresh = false; // the last read succeeded, so the buttons may act on it
let engStamp = null; // {at} after a read, {error} after a failed one
let fpickKey = null;
let fpickPath = '';
let fpickData = null;
let fpickError = null;
let fpickOpener = null;

function enterEngine() {
  // What is kept from an earlier visit shows in the current language until the next read.
  syncEngineLang();
  buildCfgForm();
  loadCfg();
  fetchEngStatus();
  if (engTimer) clearInterval(engTimer);
  const timer = setInterval(() => {
    if (currentPage === 'engine' && !document.hidden) fetchEngStatus();
  }, 2000);
  engTimer = timer;
  onLeave('engine', () => clearInterval(timer));
}

// Shows a status that was just read or answered by a start or stop.
function renderEngStatus(s) {
  engLastStatus = s;
  engStatusFresh = true;
  drawEngStatus();
}

function drawEngStatus() {
  const s = engLastStatus;
  const state = s.state || 'stopped';
  const head = el('span');
  head.append(pill(t('eng.state_' + state), engStateClass(state)));
  if (s.external) head.append(el('span', 'muted', ' · ' + t('eng.external_tag')));
  const rows = [[t('eng.status'), head]];
  if (s.pid) rows.push([t('eng.pid'), String(s.pid)]);
  if (state === 'exited') rows.push(['exit code', String(s.exit_code)]);
  if (s.log) rows.push([t('eng.log'), s.log]);
  if (s.detail) rows.push(['detail', s.detail]);
  fillKv($('eng-status'), rows);
  const control = !!s.can_control;
  $('eng-actions').classList.toggle('hidden', !control);
  $('eng-nocontrol').classList.toggle('hidden', control);
  syncEngButtons();
}

// Both buttons stay disabled while no status is known (none read yet, or the last read failed).
function syncEngButtons() {
  const s = engStatusFresh ? engLastStatus : null;
  const control = !!(s && s.can_control);
  const active = control && (s.state === 'running' || s.state === 'starting');
  const start = $('eng-start');
  const stop = $('eng-stop');
  setDisabled([[start, !control || active], [stop, !active || !!s.external]], [start, stop, $('eng-status')]);
}

// The engine stamp: the time of the last read, or why the last read failed
// (the status shown is then stale).
function drawEngStamp() {
  if (!engStamp) return;
  if (engStamp.error) stampErr($('eng-stamp'), engStamp.error);
  else stampNow($('eng-stamp'), engStamp.at);
}

async function fetchEngStatus() {
  let s;
  try {
    s = await getJSON('/admin/engine/status');
  } catch (e) {
    engStatusFresh = false;
    syncEngButtons();
    engStamp = { error: e };
    drawEngStamp();
    return;
  }
  renderEngStatus(s);
  engStamp = { at: new Date() };
  drawEngStamp();
}

async function engAction(url, errKey) {
  let s;
  try {
    s = await postAdmin(url, undefined, 'cfg-key');
  } catch (e) {
    showErr('eng-err', fmtMsg(errKey, { m: e.message }));
    return;
  }
  hideErr('eng-err');
  if (s.state) renderEngStatus(s);
  fetchEngStatus();
}

function markCfgDirty() {
  cfgDirty = true;
  $('cfg-status').textContent = t('cfg.s_dirty');
}

function buildCfgForm() {
  if (cfgBuilt) return;
  cfgBuilt = true;
  const form = $('cfg-form');
  for (const [title, keys] of CFG_GROUPS) {
    form.append(i18nEl('div', 'cfg-group-title', title));
    const rows = el('div', 'cfg-rows');
    if (title === 'cfg.grp_weights') {
      const row = el('div', 'cfg-row cfg-ver-row');
      const sel = el('select');
      sel.id = 'cfg-weights-ver';
      for (const v of CFG_VER_IDS) sel.append(option(v, 'cfg.ver_' + v));
      sel.value = cfgVer;
      sel.addEventListener('change', () => {
        cfgVer = sel.value;
        syncCfgVer();
        markCfgDirty();
      });
      const label = i18nEl('label', '', 'cfg.weights_ver');
      label.htmlFor = sel.id;
      row.append(label, sel);
      rows.append(row);
    }
    for (const key of keys) {
      const isFile = CFG_FILE_KEYS.includes(key);
      const row = el('div', isFile ? 'cfg-row cfg-file-row' : 'cfg-row');
      const label = el('label', '', key);
      const badge = i18nEl('span', 'cfg-env-badge hidden', 'cfg.env_badge');
      label.append(badge);
      let input;
      if (key === 'KV_PAGED') {
        input = el('select');
        input.append(option('1', 'ovr.bool_on'), option('0', 'ovr.bool_off'));
      } else {
        input = el('input');
        input.type = 'text';
        input.spellcheck = false;
      }
      input.id = 'cfg-' + key;
      label.htmlFor = input.id;
      input.addEventListener('input', markCfgDirty);
      input.addEventListener('change', markCfgDirty);
      row.append(label, input);
      if (isFile) {
        input.dataset.i18nPlaceholder = 'cfg.pick_ph';
        input.placeholder = t('cfg.pick_ph');
        const browse = i18nEl('button', 'btn cfg-browse', 'cfg.browse');
        browse.type = 'button';
        browse.addEventListener('click', () => openPicker(key, browse));
        row.append(browse);
      }
      rows.append(row);
      cfgInputs[key] = input;
      cfgBadges[key] = badge;
      cfgRows[key] = row;
    }
    form.append(rows);
    if (title === 'cfg.grp_weights') syncCfgVer();
  }
}

function cfgKeyInVersion(key) {
  return key === 'TOKENIZER_DIR' || !CFG_FILE_KEYS.includes(key) || CFG_VER_KEYS[cfgVer].includes(key);
}

function syncCfgVer() {
  $('cfg-weights-ver').value = cfgVer;
  for (const key of CFG_FILE_KEYS) cfgRows[key].classList.toggle('hidden', !cfgKeyInVersion(key));
}

async function loadCfg() {
  let c;
  try {
    c = await getJSON('/admin/config');
  } catch (e) {
    showErr('cfg-err', fmtMsg('cfg.e_read', { m: e.message }));
    return;
  }
  const values = c.values || {};
  const env = c.env_overridden || [];
  for (const key of Object.keys(cfgInputs)) {
    const v = values[key];
    cfgInputs[key].value = v === undefined || v === null ? '' : String(v);
    const locked = env.includes(key);
    cfgInputs[key].disabled = locked;
    cfgBadges[key].classList.toggle('hidden', !locked);
  }
  cfgVer = CFG_VER_IDS.includes(c.weights_ver) ? c.weights_ver : 'v1';
  syncCfgVer();
  $('cfg-key').classList.toggle('hidden', !c.admin_key_required);
  cfgDirty = false;
  hideErr('cfg-err');
  $('cfg-status').textContent = t('cfg.s_loaded') + ' ' + clockText(new Date());
}

async function saveCfg() {
  const values = {};
  for (const key of Object.keys(cfgInputs)) {
    if (!cfgInputs[key].disabled && cfgKeyInVersion(key)) values[key] = cfgInputs[key].value.trim();
  }
  let reply;
  try {
    reply = await postAdmin('/admin/config', { values, weights_ver: cfgVer }, 'cfg-key');
  } catch (e) {
    showErr('cfg-err', fmtMsg('cfg.e_save', { m: e.message }));
    return;
  }
  cfgDirty = false;
  hideErr('cfg-err');
  const env = reply.env_overridden || [];
  const text = env.length ? fmtMsg('cfg.s_saved_env', { k: env.join(', ') }) : t('cfg.s_saved');
  $('cfg-status').textContent = text + ' ' + clockText(new Date());
}

function syncEngineLang() {
  if (fpickKey !== null) drawPicker();
  if (engLastStatus) drawEngStatus();
  drawEngStamp();
}

// ---- file picker ----

function pickerStart(key) {
  const v = cfgInputs[key].value.trim().replace(/\\/g, '/');
  const cut = v.lastIndexOf('/');
  let dir = cut < 0 ? '' : v.slice(0, cut);
  dir = dir.replace(/^(\.\/)+/, '').replace(/^\/+/, '').replace(/\/+$/, '');
  return dir.includes('..') ? '' : dir;
}

const pickerBox = () => document.querySelector('#fpick .fpick');

// The picker is modal: the page behind it is inert while it is open, and focus
// goes back to the browse button that opened it.
function setPickerOpen(open) {
  $('fpick').classList.toggle('hidden', !open);
  for (const e of document.querySelectorAll('.main, .console')) e.inert = open;
}

function openPicker(key, opener) {
  fpickKey = key;
  fpickOpener = opener;
  $('fpick-title').textContent = key;
  setPickerOpen(true);
  pickerBox().focus();
  fetchPicker(pickerStart(key));
}

function closePicker() {
  fpickKey = null;
  setPickerOpen(false);
  if (fpickOpener) fpickOpener.focus();
  fpickOpener = null;
}

async function fetchPicker(dir) {
  fpickPath = dir;
  fpickData = null;
  fpickError = null;
  drawPicker();
  let j;
  try {
    j = await getJSON('/admin/files' + (dir ? '?path=' + encodeURIComponent(dir) : ''));
  } catch (e) {
    if (fpickKey === null || fpickPath !== dir) return;
    if (dir !== '') {
      fetchPicker('');
      return;
    }
    fpickError = e;
    drawPicker();
    return;
  }
  if (fpickKey === null || fpickPath !== dir) return;
  fpickData = j;
  drawPicker();
}

function pickerItem(name, meta, onPick) {
  const item = el('button', 'fpick-item');
  item.type = 'button';
  item.append(el('span', 'fpick-name', name), el('span', 'fpick-meta', meta));
  item.addEventListener('click', onPick);
  return item;
}

// A redraw that removes the focused row, or one drawn while the dialog itself
// has focus, moves focus to the first row (or to the dialog when there is none).
function drawPicker() {
  const list = $('fpick-list');
  const box = pickerBox();
  const refocus = list.contains(document.activeElement) || document.activeElement === box;
  fillPicker(list);
  if (refocus) (list.querySelector('.fpick-item') || box).focus();
}

// Up and down arrows move between the rows.
function pickerArrows(e) {
  if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
  const items = [...$('fpick-list').querySelectorAll('.fpick-item')];
  const i = items.indexOf(document.activeElement) + (e.key === 'ArrowDown' ? 1 : -1);
  const next = items[Math.max(0, Math.min(items.length - 1, i))];
  e.preventDefault();
  if (next) next.focus();
}

function fillPicker(list) {
  const dirMode = fpickKey === 'TOKENIZER_DIR';
  const here = $('fpick-here');
  here.classList.toggle('hidden', !dirMode);
  here.disabled = fpickPath === '';
  list.replaceChildren();
  if (fpickError) {
    list.append(el('div', 'fpick-empty', fmtMsg('cfg.e_files', { m: fpickError.message })));
    return;
  }
  if (!fpickData) {
    list.append(el('div', 'fpick-empty', t('common.loading')));
    return;
  }
  const d = fpickData;
  $('fpick-foot').textContent = (d.root || '') + (fpickPath ? '/' + fpickPath : '');
  const dirs = d.dirs || [];
  const files = d.files || [];
  if (fpickPath) {
    const cut = fpickPath.lastIndexOf('/');
    list.append(pickerItem('../', t('cfg.up'), () => fetchPicker(cut < 0 ? '' : fpickPath.slice(0, cut))));
  }
  if (!dirs.length && (dirMode || !files.length)) list.append(el('div', 'fpick-empty', t('cfg.pick_empty')));
  const join = (name) => (fpickPath ? fpickPath + '/' + name : name);
  for (const dir of dirs) list.append(pickerItem(dir.name + '/', t('cfg.dir_tag'), () => fetchPicker(join(dir.name))));
  if (dirMode) return;
  for (const f of files) {
    const meta = fmtBytes(f.size) + (f.mtime ? ' · ' + fmtTime(f.mtime * 1000) : '');
    list.append(
      pickerItem(f.name, meta, () => {
        cfgInputs[fpickKey].value = join(f.name);
        markCfgDirty();
        closePicker();
      }),
    );
  }
}

function pickHere() {
  if (fpickPath !== '') {
    cfgInputs[fpickKey].value = fpickPath;
    markCfgDirty();
  }
  closePicker();
}

// ---- start ----

function bind() {
  for (const b of document.querySelectorAll('.nav-btn')) {
    b.addEventListener('click', () => {
      if (b.dataset.route !== currentPage) location.hash = '#/' + b.dataset.route;
    });
  }
  window.addEventListener('hashchange', () => showPage(hashPage()));
  $('lang-btn').addEventListener('click', toggleLang);
  $('theme-btn').addEventListener('click', toggleTheme);

  $('usage-refresh').addEventListener('click', refreshUsage);
  $('usage-range').addEventListener('change', () => {
    if (reqCache.records) renderUsage();
  });
  let resizeTimer = null;
  new ResizeObserver(() => {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(() => {
      if (currentPage === 'usage') drawUsageChart();
    }, 100);
  }).observe(document.querySelector('#page-usage .chart-box'));

  $('req-refresh').addEventListener('click', () => renderRequests(true));
  for (const id of ['req-from', 'req-to', 'req-finish', 'req-drafter', 'req-size']) $(id).addEventListener('change', reqFilterChanged);
  $('req-clear').addEventListener('click', () => {
    for (const id of ['req-from', 'req-to', 'req-finish', 'req-drafter']) $(id).value = '';
    reqFilterChanged();
  });
  $('req-prev').addEventListener('click', () => {
    reqState.offset = Math.max(0, reqState.offset - Number($('req-size').value));
    renderRequests(false);
  });
  $('req-next').addEventListener('click', () => {
    reqState.offset += Number($('req-size').value);
    renderRequests(false);
  });

  $('ovr-save').addEventListener('click', () => {
    const table = getSample();
    if (table) postSample(table);
  });
  $('ovr-reload').addEventListener('click', () => {
    if (!ovrDirty || confirm(t('ovr.confirm_reload'))) loadSample();
  });
  $('ovr-clear').addEventListener('click', () => {
    if (confirm(t('ovr.confirm_clear'))) postSample({});
  });

  $('eng-start').addEventListener('click', () => engAction('/admin/engine/start', 'eng.e_start'));
  $('eng-stop').addEventListener('click', () => {
    if (confirm(t('eng.confirm_stop'))) engAction('/admin/engine/stop', 'eng.e_stop');
  });
  $('cfg-save').addEventListener('click', saveCfg);
  $('cfg-reload').addEventListener('click', () => {
    if (!cfgDirty || confirm(t('cfg.confirm_reload'))) loadCfg();
  });

  $('fpick-here').addEventListener('click', pickHere);
  $('fpick-refresh').addEventListener('click', () => fetchPicker(fpickPath));
  $('fpick-close').addEventListener('click', closePicker);
  $('fpick-list').addEventListener('keydown', pickerArrows);
  $('fpick').addEventListener('click', (e) => {
    if (e.target === $('fpick')) closePicker();
  });
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && fpickKey !== null) closePicker();
  });
}

LANG = pickLang();
bind();
initTheme();
applyLang();
showPage(hashPage());
ledTimer = setInterval(pollLed, 3000);
