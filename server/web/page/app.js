'use strict';
// The team's build page: every text from the server goes in as text (textContent), never as
// markup. The request token of the session goes with every request that changes something.

const state = { token: null, login: null, timer: null, view: null };
const LOG_TAIL = 65536;
const POLL_MS = 1000;

function $(id) { return document.getElementById(id); }

function cell(row, text, className) {
  const td = document.createElement('td');
  td.textContent = text === undefined || text === null ? '' : String(text);
  if (className) td.className = className;
  row.appendChild(td);
  return td;
}

function link(parent, text, href) {
  const a = document.createElement('a');
  a.textContent = text;
  a.href = href;
  parent.appendChild(a);
  return a;
}

function button(parent, text, className, onClick) {
  const b = document.createElement('button');
  b.type = 'button';
  b.textContent = text;
  b.className = className;
  b.addEventListener('click', onClick);
  parent.appendChild(b);
  return b;
}

// A refused session shows the login form instead.
function say(text) { $('message').textContent = text && text !== 'login needed' ? text : ''; }

async function api(path, body) {
  const options = { credentials: 'same-origin', headers: {} };
  if (body !== undefined) {
    options.method = 'POST';
    options.headers['Content-Type'] = 'application/json';
    if (state.token) options.headers['X-Ryx-Token'] = state.token;
    options.body = JSON.stringify(body);
  }
  const response = await fetch(path, options);
  let data = null;
  try { data = await response.json(); } catch (e) { data = null; }
  if (response.status === 401 && path !== '/api/login') {
    showLogin();
    throw new Error('login needed');
  }
  if (!response.ok) throw new Error((data && data.error) || ('error ' + response.status));
  return data;
}

function showOnly(view) {
  for (const id of ['login-view', 'projects-view', 'history-view', 'log-view'])
    $(id).hidden = id !== view;
  state.view = view;
}

function stopPolling() {
  if (state.timer) clearTimeout(state.timer);
  state.timer = null;
}

function poll(fn, ms) {
  stopPolling();
  state.timer = setTimeout(fn, ms);
}

function showLogin() {
  stopPolling();
  state.token = null;
  $('user').hidden = true;
  showOnly('login-view');
  $('login-name').focus();
}

function loggedIn(data) {
  state.token = data.token || null;
  state.login = data.login;
  $('user-name').textContent = data.name ? data.name + ' (' + data.login + ')' : data.login;
  $('user').hidden = false;
}

async function logIn(event) {
  event.preventDefault();
  $('login-error').textContent = '';
  try {
    const data = await api('/api/login', { login: $('login-name').value, password: $('login-password').value });
    $('login-password').value = '';
    loggedIn(data);
    route();
  } catch (e) {
    $('login-password').value = '';
    $('login-error').textContent = 'Login refused: wrong login or password, or too many failed logins.';
  }
}

async function logOut() {
  try { await api('/api/logout', {}); } catch (e) { say(e.message); }
  showLogin();
}

// "2027-01-04T02:45:48+01:00" as "2027-01-04 02:45:48" (the server's local time).
function timeText(iso) { return iso ? String(iso).replace('T', ' ').slice(0, 19) : ''; }

function resultClass(result) { return 'result-' + String(result).replace(/[^a-z]/g, ''); }

async function build(project) {
  say('');
  try {
    const data = await api('/api/build', { project: project });
    if (data.build) location.hash = '#/log/' + encodeURIComponent(project) + '/' + data.build;
    else { say(project + ' is queued at position ' + data.queued + '.'); showProjects(); }
  } catch (e) { say(e.message); }
}

async function cancel(project) {
  say('');
  try { await api('/api/cancel', { project: project }); } catch (e) { say(e.message); }
}

async function showProjects() {
  showOnly('projects-view');
  let list;
  try { list = await api('/api/projects'); } catch (e) { say(e.message); return; }
  if (state.view !== 'projects-view') return;
  const body = $('projects').tBodies[0];
  body.replaceChildren();
  $('projects-empty').hidden = list.length > 0;
  $('projects').hidden = list.length === 0;
  for (const p of list) {
    const row = document.createElement('tr');
    row.dataset.project = p.name;
    link(cell(row, ''), p.name, '#/history/' + encodeURIComponent(p.name));
    const last = p.last;
    const result = last ? cell(row, '#' + last.build + ' ' + last.result, resultClass(last.result))
                        : cell(row, 'never built');
    result.classList.add('last-result');
    cell(row, last ? timeText(last.start) : '');
    cell(row, last ? last.login : '');
    cell(row, p.lastBuildTime ? p.lastBuildTime + (p.lastBuildUser ? ' by ' + p.lastBuildUser : '') : '');
    let now = '';
    if (p.building) now = 'building #' + p.building.build + ' by ' + p.building.login;
    if (p.queued) now += (now ? ', ' : '') + 'you are queued at ' + p.queued;
    cell(row, now, p.building ? 'building' : '');
    const actions = cell(row, '', 'actions');
    button(actions, 'Build', 'build', () => build(p.name));
    if (p.building) {
      button(actions, 'Cancel', 'cancel', () => cancel(p.name));
      link(actions, 'Log', '#/log/' + encodeURIComponent(p.name) + '/' + p.building.build);
    } else if (last && last.log) {
      link(actions, 'Log', '#/log/' + encodeURIComponent(p.name) + '/' + last.build);
    }
    body.appendChild(row);
  }
  poll(showProjects, 2 * POLL_MS);
}

async function showHistory(project) {
  showOnly('history-view');
  $('history-project').textContent = project;
  let list;
  try { list = await api('/api/history?project=' + encodeURIComponent(project)); } catch (e) {
    // A project the user may not see has no history to show, not even its table's head.
    $('history').hidden = true;
    say(e.message);
    return;
  }
  if (state.view !== 'history-view') return;
  $('history').hidden = false;
  const body = $('history').tBodies[0];
  body.replaceChildren();
  for (const r of list) {
    const row = document.createElement('tr');
    row.dataset.build = r.build;
    cell(row, r.build);
    cell(row, r.login);
    cell(row, timeText(r.start));
    cell(row, timeText(r.end));
    cell(row, r.seconds);
    cell(row, r.result, resultClass(r.result));
    cell(row, r.stage);
    cell(row, r.revision);
    const actions = cell(row, '', 'actions');
    if (r.log) link(actions, 'Log', '#/log/' + encodeURIComponent(project) + '/' + r.build);
    body.appendChild(row);
  }
  poll(() => showHistory(project), 3 * POLL_MS);
}

async function showLog(project, number) {
  showOnly('log-view');
  $('log-project').textContent = project;
  $('log-build').textContent = number;
  $('log-text').textContent = '';
  $('log-cut').hidden = true;
  $('log-download').href = '/api/log/raw?project=' + encodeURIComponent(project) + '&build=' + number;
  const cancelButton = $('log-cancel');
  cancelButton.onclick = () => cancel(project);
  const base = '/api/log?project=' + encodeURIComponent(project) + '&build=' + number;
  let next = -1;
  const follow = async () => {
    let data;
    try {
      data = await api(base + (next < 0 ? '&tail=' + LOG_TAIL : '&offset=' + next));
    } catch (e) { say(e.message); return; }
    if (state.view !== 'log-view' || $('log-project').textContent !== project) return;
    if (next < 0) $('log-cut').hidden = data.offset === 0;
    if (data.text) {
      const pre = $('log-text');
      const atEnd = pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4;
      pre.appendChild(document.createTextNode(data.text));
      if (atEnd) pre.scrollTop = pre.scrollHeight;
    }
    next = data.next;
    $('log-state').textContent = data.running ? 'Building…' : 'Result: ' + data.result;
    $('log-state').className = data.running ? 'building' : resultClass(data.result);
    cancelButton.hidden = !data.running;
    // More to read now, or the build still writes.
    if (next < data.size) poll(follow, 0);
    else if (data.running) poll(follow, POLL_MS);
  };
  await follow();
}

function route() {
  stopPolling();
  say('');
  const parts = location.hash.replace(/^#\/?/, '').split('/').map(decodeURIComponent);
  if (parts[0] === 'history' && parts[1]) return showHistory(parts[1]);
  if (parts[0] === 'log' && parts[1] && /^\d+$/.test(parts[2] || '')) return showLog(parts[1], Number(parts[2]));
  return showProjects();
}

async function start() {
  $('login-form').addEventListener('submit', logIn);
  $('logout').addEventListener('click', logOut);
  window.addEventListener('hashchange', () => { if (state.login) route(); });
  try {
    const response = await fetch('/api/session', { credentials: 'same-origin' });
    if (!response.ok) return showLogin();
    loggedIn(await response.json());
    route();
  } catch (e) { showLogin(); }
}

document.addEventListener('DOMContentLoaded', start);
