// Shared pieces of the real-browser tests: Debian's chromium driven by playwright-core,
// a stand-in console server on 127.0.0.1 that serves the pages of web/ and answers the
// admin JSON calls from an in-memory directory tree and archive list, and a place for
// screenshots.
//
// Environment:
//   PARCELRY_SOURCE_DIR  the repository (default: two levels up from here)
//   PARCELRY_BUILD_DIR   where screenshots go (<dir>/browser-screenshots; default: a temp dir)
//   PARCELRY_BINARY      the server binary, run by startRealServer (real.test.mjs)
//   CHROMIUM             the browser to drive (default /usr/bin/chromium)
import { chromium } from 'playwright-core';
import assert from 'node:assert/strict';
import { after, afterEach, before, beforeEach } from 'node:test';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = process.env.PARCELRY_SOURCE_DIR || path.resolve(here, '..', '..');
export const webDir = path.join(sourceDir, 'web');

export function screenshotDir() {
  const base = process.env.PARCELRY_BUILD_DIR || fs.mkdtempSync(path.join(os.tmpdir(), 'parcelry-shots-'));
  const dir = path.join(base, 'browser-screenshots');
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

// Starts chromium headless with a fresh profile that is removed by close().
export async function launchBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'parcelry-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
    viewport: { width: 1440, height: 900 },
    locale: 'zh-CN',
  });
  return {
    context,
    async newPage() { return context.newPage(); },
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

export const LOGIN_ERROR_MARKER = '<!--ERROR-->';
export const LOGIN_ERROR_BOX = '<div class="error-box"><span>⚠️</span> 用户名或密码错误</div>';

export function readPage(name) {
  return fs.readFileSync(path.join(webDir, name));
}

export function defaultHealth() {
  return {
    server_id: 'node-sh-01',
    status: 'ok',
    uptime_sec: 90000,
    os: 'linux',
    disk: {
      mount_path: '/srv/data/uploads',
      total_bytes: 536870912000,
      used_bytes: 327491256320,
      free_bytes: 209379655680,
      used_pct: '61.00%',
    },
    upload_dir: { path: '/srv/data/uploads', size_bytes: 1048576, file_count: 2 },
  };
}

// A directory tree: a directory is an object of name -> node, a file is
// { size: n, time: "..." }.
export function defaultTree() {
  const t = '2024-03-05T14:07:09Z';
  return {
    alice: {
      'build-1.zip': { size: 1536, time: t },
      'build-2.zip': { size: 1048576, time: '2024-03-06T08:00:00Z' },
      'notes.txt': { size: 500, time: t },
      nested: { 'deep.zip': { size: 10, time: t } },
    },
    bob: {},
    mixed: {
      'b.zip': { size: 2048, time: t },
      a: {},
      'c.txt': { size: 12, time: t },
    },
    '<img src=x onerror="window.__xss=1">&amp;.zip': { size: 1073741824, time: t },
    'readme.md': { size: 0, time: t },
  };
}

function lookup(tree, rel) {
  let node = tree;
  const parts = rel.split('/').filter((p) => p !== '' && p !== '.');
  for (const part of parts) {
    if (!node || typeof node !== 'object' || node.size !== undefined || !(part in node)) return undefined;
    node = node[part];
  }
  return { node, parts };
}

const isFile = (node) => node && typeof node.size === 'number';

// The stored archives as the objects call reports them. Each field orders them
// differently, so a sort shows in the rows.
export const MARKUP_KEY = '<img src=x onerror="window.__xss=1">&amp;.zip';
export function defaultObjects() {
  const o = (cache_key, size_bytes, updated_at, last_access) => ({ cache_key, size_bytes, updated_at, last_access });
  return [
    o('alpha.zip', 1536, '2024-03-05T14:07:09Z', '2024-03-06T10:00:00Z'),
    o('Beta-build.zip', 1048576, '2024-01-10T08:00:00Z', '2024-03-07T09:30:00Z'),
    o('gamma.zip', 10, '2024-02-20T12:00:00Z', '2024-02-21T00:00:00Z'),
    o('delta release#1%.zip', 1073741824, '2024-03-01T00:00:00Z', '2024-03-01T00:00:01Z'),
    o(MARKUP_KEY, 500, '2023-12-31T23:59:59Z', '2024-03-08T00:00:00Z'),
  ];
}

// n archives named key-000..., one KiB each.
export function manyObjects(n) {
  return Array.from({ length: n }, (_, i) => ({
    cache_key: 'key-' + String(i).padStart(3, '0'),
    size_bytes: 1024,
    updated_at: '2024-03-05T14:07:09Z',
    last_access: '2024-03-06T10:00:00Z',
  }));
}

// The stats call's answer: `n` minutes ending with the one starting at `last` (an ISO
// time on a whole minute), oldest first, without traffic unless `minutes` gives fields
// for a minute (index 0 is the oldest).
export function statsSamples(last, minutes = {}, n = 60) {
  const end = Date.parse(last);
  return Array.from({ length: n }, (_, i) => ({
    start: new Date(end - (n - 1 - i) * 60000).toISOString().replace('.000Z', 'Z'),
    uploads: 0, downloads: 0, upload_bytes: 0, download_bytes: 0, hits: 0, misses: 0, p50_ms: null, p95_ms: null,
    ...(minutes[i] || {}),
  }));
}

const SORT_FIELDS = ['cache_key', 'size_bytes', 'updated_at', 'last_access'];
const byField = (field) => (a, b) => {
  if (a[field] !== b[field]) return a[field] < b[field] ? -1 : 1;
  return a.cache_key < b.cache_key ? -1 : a.cache_key > b.cache_key ? 1 : 0;
};

// Answers GET /admin/api/objects over `objects` as the console does: 400 for a bad
// offset, limit or sort; `total` counts the matches, `total_bytes` all archives;
// `verified_at` only when set (a verification pass left its report).
function listObjects(objects, params, maxSizeBytes, verifiedAt) {
  const int = (name, fallback) => {
    const raw = params.get(name);
    if (raw === null || raw === '') return fallback;
    return /^[0-9]+$/.test(raw) ? Number(raw) : NaN;
  };
  const offset = int('offset', 0);
  if (Number.isNaN(offset)) return [400, { error: 'invalid offset' }];
  const limit = int('limit', 100);
  if (Number.isNaN(limit) || limit < 1 || limit > 1000) return [400, { error: 'invalid limit' }];
  const sort = params.get('sort') || 'cache_key';
  const field = sort.startsWith('-') ? sort.slice(1) : sort;
  if (!SORT_FIELDS.includes(field)) return [400, { error: 'invalid sort' }];
  const q = (params.get('q') ?? '').toLowerCase();
  const matches = objects.filter((o) => o.cache_key.toLowerCase().includes(q)).sort(byField(field));
  if (sort.startsWith('-')) matches.reverse();
  return [200, {
    total: matches.length,
    total_bytes: objects.reduce((sum, o) => sum + o.size_bytes, 0),
    max_size_bytes: maxSizeBytes,
    ...(verifiedAt ? { verified_at: verifiedAt } : {}),
    objects: matches.slice(offset, offset + limit),
  }];
}

// The stand-in console. Serves /admin/login (marker replaced as the login handler does),
// /admin/ (the dashboard) and the admin JSON calls. Records every API request; each
// deletion (of a path or an archive) is answered after `deleteDelayMs`, so overlapping
// deletions would show in `maxDeletesInFlight`; likewise each archive list after
// `objectsDelayMs`, and overlapping lists in `maxObjectsInFlight`. The stats call answers
// `stats` (or `statsRaw`, a body that is not JSON, with `statsStatus`); its requests are
// counted in `statsRequests` and kept out of `requests`, whose order the other suites check.
export class FakeConsole {
  constructor() {
    this.health = defaultHealth();
    this.healthStatus = 200;
    this.healthRaw = null; // a body that is not JSON, when set
    this.tree = defaultTree();
    this.requests = [];
    this.deletes = [];
    this.deleteDelayMs = 60;
    this.browseDelays = new Map(); // path -> ms before the browse answer
    this.deleteFailures = new Map(); // path or cache key -> [status, body]
    this.inFlight = 0;
    this.maxDeletesInFlight = 0;
    this.objects = defaultObjects();
    this.maxSizeBytes = 4294967296;
    this.verifiedAt = null; // the last verification pass, when one is to be reported
    this.objectsDelayMs = 0;
    this.objectsInFlight = 0;
    this.maxObjectsInFlight = 0;
    this.stats = { interval_sec: 60, samples: statsSamples('2026-12-16T18:00:00Z') };
    this.statsStatus = 200;
    this.statsRaw = null;
    this.statsRequests = 0;
    this.server = http.createServer((req, res) => this.handle(req, res));
  }

  async start() {
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    const { port } = this.server.address();
    this.baseURL = `http://127.0.0.1:${port}`;
    return this;
  }

  async stop() {
    this.server.closeAllConnections?.();
    await new Promise((resolve) => this.server.close(resolve));
  }

  json(res, status, body) {
    // The admin API escapes <, > and & inside strings; so does the stand-in.
    const text = JSON.stringify(body).replace(/</g, '\\u003c').replace(/>/g, '\\u003e').replace(/&/g, '\\u0026');
    res.writeHead(status, { 'Content-Type': 'application/json' });
    res.end(text + '\n');
  }

  async handle(req, res) {
    const url = new URL(req.url, 'http://x');
    const p = url.pathname;
    if (p === '/admin/api/stats') {
      this.statsRequests++;
      if (req.method !== 'GET') return this.json(res, 405, { error: 'method not allowed' });
      if (this.statsRaw === null) return this.json(res, this.statsStatus, this.stats);
      res.writeHead(this.statsStatus, { 'Content-Type': 'text/plain' });
      return res.end(this.statsRaw);
    }
    if (p.startsWith('/admin/api/')) {
      this.requests.push({
        method: req.method, path: p, query: url.searchParams.get('path'), params: Object.fromEntries(url.searchParams),
      });
    }
    if (p === '/admin/login') {
      const page = readPage('login.html').toString('utf8');
      const box = url.searchParams.get('error') === '1' ? LOGIN_ERROR_BOX : '';
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(page.replace(LOGIN_ERROR_MARKER, box));
      return;
    }
    if (p === '/admin/api/health') {
      if (this.healthRaw !== null) {
        res.writeHead(this.healthStatus, { 'Content-Type': 'text/plain' });
        res.end(this.healthRaw);
        return;
      }
      this.json(res, this.healthStatus, this.health);
      return;
    }
    if (p === '/admin/api/browse') {
      if (req.method !== 'GET') return this.json(res, 405, { error: 'method not allowed' });
      const rel = url.searchParams.get('path') ?? '';
      const delay = this.browseDelays.get(rel);
      if (delay) await new Promise((resolve) => setTimeout(resolve, delay));
      const found = lookup(this.tree, rel);
      if (!found || isFile(found.node)) {
        return this.json(res, 400, { error: 'failed to read directory' });
      }
      const entries = Object.entries(found.node).map(([name, node]) => ({
        name,
        is_dir: !isFile(node),
        size_bytes: isFile(node) ? node.size : 4096,
        updated_at: isFile(node) ? node.time : '2024-03-01T00:00:00Z',
      }));
      return this.json(res, 200, { rel_path: found.parts.join('/') || '.', entries });
    }
    if (p === '/admin/api/delete') {
      if (req.method !== 'DELETE') return this.json(res, 405, { error: 'method not allowed' });
      const rel = url.searchParams.get('path') ?? '';
      this.deletes.push(rel);
      this.inFlight++;
      this.maxDeletesInFlight = Math.max(this.maxDeletesInFlight, this.inFlight);
      await new Promise((resolve) => setTimeout(resolve, this.deleteDelayMs));
      this.inFlight--;
      if (this.deleteFailures.has(rel)) {
        const [status, body] = this.deleteFailures.get(rel);
        if (typeof body === 'string') {
          res.writeHead(status, { 'Content-Type': 'text/plain' });
          return res.end(body);
        }
        return this.json(res, status, body);
      }
      const found = lookup(this.tree, rel);
      if (!found || found.parts.length === 0) return this.json(res, 404, { error: 'path not found' });
      const parent = lookup(this.tree, found.parts.slice(0, -1).join('/')).node;
      const kind = isFile(found.node) ? 'file' : 'directory';
      delete parent[found.parts[found.parts.length - 1]];
      return this.json(res, 200, { message: kind + ' deleted', path: rel });
    }
    if (p === '/admin/api/objects') {
      if (req.method !== 'GET') return this.json(res, 405, { error: 'method not allowed' });
      this.objectsInFlight++;
      this.maxObjectsInFlight = Math.max(this.maxObjectsInFlight, this.objectsInFlight);
      await new Promise((resolve) => setTimeout(resolve, this.objectsDelayMs));
      this.objectsInFlight--;
      const [status, body] = listObjects(this.objects, url.searchParams, this.maxSizeBytes, this.verifiedAt);
      return this.json(res, status, body);
    }
    if (p.startsWith('/admin/api/files/')) {
      if (req.method !== 'DELETE') return this.json(res, 405, { error: 'method not allowed' });
      const key = decodeURIComponent(p.slice('/admin/api/files/'.length));
      this.deletes.push(key);
      this.inFlight++;
      this.maxDeletesInFlight = Math.max(this.maxDeletesInFlight, this.inFlight);
      await new Promise((resolve) => setTimeout(resolve, this.deleteDelayMs));
      this.inFlight--;
      if (this.deleteFailures.has(key)) {
        const [status, body] = this.deleteFailures.get(key);
        if (typeof body !== 'string') return this.json(res, status, body);
        res.writeHead(status, { 'Content-Type': 'text/plain' });
        return res.end(body);
      }
      const i = this.objects.findIndex((o) => o.cache_key === key);
      if (i < 0) return this.json(res, 404, { error: 'file not found' });
      this.objects.splice(i, 1);
      return this.json(res, 200, { cache_key: key, message: 'file deleted' });
    }
    if (p === '/admin') {
      res.writeHead(301, { Location: '/admin/' });
      return res.end();
    }
    if (p.startsWith('/admin/')) {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      return res.end(readPage('dashboard.html'));
    }
    res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
    res.end('404 page not found\n');
  }
}

// The real service: PARCELRY_BINARY started with a config.yaml in a fresh directory
// (a free loopback port, known admin credentials and API key, an upload directory
// filled from `tree` in the form of defaultTree, with `size` bytes per file). Options:
// `storage`, more lines for the storage section ("max_size_bytes: 1048576"), and
// `prepare(uploads)`, run on the filled directory before the server starts. stop()
// ends it with SIGTERM and removes the directory. `stderr()` gives its log records.
export const REAL_ADMIN_USER = 'admin-browser';
export const REAL_ADMIN_PASSWORD = 'browser-pass-1';
export const REAL_API_KEY = 'browser-api-key-0123456789';

function writeTree(dir, tree) {
  fs.mkdirSync(dir, { recursive: true });
  for (const [name, node] of Object.entries(tree)) {
    const p = path.join(dir, name);
    if (isFile(node)) fs.writeFileSync(p, Buffer.alloc(node.size, 'x'));
    else writeTree(p, node);
  }
}

async function freePort() {
  const probe = http.createServer();
  await new Promise((resolve) => probe.listen(0, '127.0.0.1', resolve));
  const { port } = probe.address();
  await new Promise((resolve) => probe.close(resolve));
  return port;
}

export async function startRealServer(tree, { storage = [], prepare, env = {} } = {}) {
  const binary = process.env.PARCELRY_BINARY;
  if (!binary || !fs.existsSync(binary)) throw new Error('PARCELRY_BINARY does not name the server binary: ' + binary);
  const { spawn } = await import('node:child_process');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'parcelry-browser-'));
  const uploads = path.join(dir, 'uploads');
  writeTree(uploads, tree);
  prepare?.(uploads);
  const port = await freePort();
  const config = [
    'server:', `  port: ${port}`, '  server_id: browser-node',
    'auth:', `  api_key: ${REAL_API_KEY}`, `  admin_username: ${REAL_ADMIN_USER}`, `  admin_password: ${REAL_ADMIN_PASSWORD}`,
    'storage:', `  upload_dir: ${uploads}`, ...storage.map((line) => '  ' + line),
    'log:', '  level: info', '',
  ].join('\n');
  const configPath = path.join(dir, 'config.yaml');
  fs.writeFileSync(configPath, config);
  const child = spawn(binary, ['-config', configPath], {
    cwd: dir, stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...env },
  });
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  child.stdout.resume();
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const baseURL = `http://127.0.0.1:${port}`;
  for (let i = 0; ; i++) {
    try {
      const res = await fetch(baseURL + '/health');
      if (res.ok) break;
    } catch {
      // not listening yet
    }
    if (child.exitCode !== null || i > 200) {
      child.kill('SIGKILL');
      throw new Error('the server did not start: ' + stderr);
    }
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
  return {
    baseURL,
    uploads,
    stderr: () => stderr,
    records: () => stderr.split('\n').filter((l) => l.startsWith('{')).map((l) => JSON.parse(l)),
    async stop() {
      if (child.exitCode === null) child.kill('SIGTERM');
      const status = await exited;
      fs.rmSync(dir, { recursive: true, force: true });
      return status;
    },
  };
}

// Registers the hooks every page suite shares: one browser for the suite, and for each
// test a fresh server from `start(browser)` and a fresh page, closed and stopped after
// it with the check that the page threw no script error. `bind` receives the state
// ({ browser, shots, server, page }) whenever it changes, for the suite's own variables;
// `afterStop(status)` gets what the server's stop returned.
export function pageSuite({ start, bind, afterStop = () => {} }) {
  const state = { browser: undefined, shots: undefined, server: undefined, page: undefined };
  let pageErrors = [];
  before(async () => {
    state.browser = await launchBrowser();
    state.shots = screenshotDir();
    bind(state);
  });
  after(async () => { await state.browser?.close(); });
  beforeEach(async () => {
    state.server = await start(state.browser);
    state.page = await state.browser.newPage();
    pageErrors = [];
    state.page.on('pageerror', (err) => pageErrors.push(err.message));
    bind(state);
  });
  afterEach(async () => {
    await state.page?.close();
    const status = await state.server?.stop();
    assert.deepEqual(pageErrors, [], 'no script errors on the page');
    afterStop(status);
  });
}
