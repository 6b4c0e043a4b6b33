// The viewer page. The server sends counts (a region binned to the screen),
// this script maps them to colours, so contrast and colour map change
// without a request. Text from files is only ever set as textContent.
'use strict';

(() => {
  const $ = (id) => document.getElementById(id);
  const canvas = $('canvas');
  const ctx = canvas.getContext('2d');

  // The token has done its work (the cookie carries it now): keep it out of
  // the address bar, the history and any screenshot of the page.
  if (location.search.includes('token=')) history.replaceState(null, '', location.pathname);

  const state = {
    images: [], generation: -1, follow: false,
    colours: { no_data: '#285aff', saturated: '#ff2828', outline: '#00e600' },
    sequence: [],          // every (id, frame) of the dataset, in order
    position: 0,
    header: null,          // /api/header of the current frame
    region: null,          // the last region received: meta and cells
    bitmap: null,          // the region coloured, one canvas pixel per cell
    mask: null,            // beam-stop outline of the current frame
    view: { cx: 0, cy: 0, scale: 1, fitted: true },
    frameSize: null,       // [width, height] of the current frame
    contrast: { low: 0, high: 1 },
    requestSerial: 0,
    playing: false,
    shown: [],             // {id, frame, requested, shown}: timing for the speed bench
  };

  // --- server --------------------------------------------------------------

  async function api(path, params) {
    const query = new URLSearchParams(params || {}).toString();
    return fetch(path + (query ? '?' + query : ''), { credentials: 'same-origin', cache: 'no-store' });
  }

  async function errorOf(response) {
    try {
      const j = await response.json();
      if (j && typeof j.error === 'string') return j.error;
    } catch (e) { /* not JSON */ }
    return 'HTTP ' + response.status;
  }

  // The frame layout: "QXRG", uint32 n, n bytes of JSON, then 4-byte cells.
  function parseRegion(buffer) {
    const bytes = new Uint8Array(buffer);
    const magic = String.fromCharCode(bytes[0], bytes[1], bytes[2], bytes[3]);
    if (magic !== 'QXRG') throw new Error('unexpected frame data');
    const n = new DataView(buffer).getUint32(4, true);
    const meta = JSON.parse(new TextDecoder().decode(bytes.subarray(8, 8 + n)));
    const cells = new Int32Array(buffer, 8 + n, meta.width * meta.height);
    return { meta, cells };
  }

  // --- the dataset -----------------------------------------------------------

  async function loadList() {
    const r = await api('/api/list');
    if (!r.ok) throw new Error(await errorOf(r));
    const list = await r.json();
    if (list.generation === state.generation) return false;
    state.generation = list.generation;
    state.images = list.images;
    state.follow = list.follow;
    Object.assign(state.colours, list.colours || {});
    state.sequence = [];
    for (const image of state.images)
      for (let f = 0; f < Math.max(1, image.frames); f++) state.sequence.push([image.id, f]);
    $('slider').max = String(Math.max(0, state.sequence.length - 1));
    $('followBox').hidden = !state.follow;
    renderList();
    renderLegend();
    return true;
  }

  function renderList() {
    const ol = $('images');
    ol.textContent = '';
    for (const image of state.images) {
      const li = document.createElement('li');
      li.dataset.id = String(image.id);
      li.textContent = image.path;
      li.title = image.error ? image.path + ': ' + image.error : image.path + ' (' + image.format + ')';
      if (image.frames > 1) {
        const span = document.createElement('span');
        span.className = 'frames';
        span.textContent = ' ×' + image.frames;
        li.appendChild(span);
      }
      if (image.error) li.classList.add('broken');
      li.addEventListener('click', () => goToImage(image.id));
      ol.appendChild(li);
    }
    markCurrent();
  }

  function renderLegend() {
    const p = $('legend');
    p.textContent = '';
    for (const [name, colour] of [['no data', state.colours.no_data], ['saturated', state.colours.saturated],
                                  ['beam stop', state.colours.outline]]) {
      const sw = document.createElement('span');
      sw.className = 'swatch';
      sw.style.background = colour;
      p.appendChild(sw);
      p.appendChild(document.createTextNode(name));
    }
  }

  function markCurrent() {
    const current = state.sequence[state.position];
    for (const li of $('images').children)
      li.classList.toggle('current', !!current && li.dataset.id === String(current[0]));
  }

  function goToImage(id) {
    const i = state.sequence.findIndex(([imageId]) => imageId === id);
    if (i >= 0) show(i);
  }

  // --- showing a frame -------------------------------------------------------

  let headerSerial = 0;
  async function show(position) {
    if (!state.sequence.length) return;
    position = Math.max(0, Math.min(state.sequence.length - 1, position));
    const changed = position !== state.position || !state.header;
    state.position = position;
    $('slider').value = String(position);
    const [id, frame] = state.sequence[position];
    const image = state.images[id];
    $('position').textContent = image.path + (image.frames > 1 ? '  frame ' + (frame + 1) + '/' + image.frames : '') +
      '  (' + (position + 1) + '/' + state.sequence.length + ')';
    markCurrent();
    if (!changed) return;
    state.mask = null;
    const serial = ++headerSerial;
    const regionDone = requestRegion(true);
    const r = await api('/api/header', { id, frame });
    const header = await r.json().catch(() => ({ error: 'HTTP ' + r.status }));
    if (serial !== headerSerial) return regionDone;
    state.header = header;
    renderHeader(image, header);
    if ($('mask').checked) loadMask();
    draw();
    return regionDone;
  }

  function renderHeader(image, header) {
    $('title').textContent = image.path;
    const body = $('fields').tBodies[0];
    body.textContent = '';
    const row = (key, value) => {
      const tr = body.insertRow();
      tr.insertCell().textContent = key;
      tr.insertCell().textContent = value;
    };
    if (header.error) {
      row('error', header.error);
      return;
    }
    row('frame', (header.frame + 1) + ' of ' + header.frames);
    for (const [key, value] of Object.entries(header.fields || {}))
      row(key, value === null ? '' : String(value));
    row('negative cells', header.negative_cells);
    if (header.geometry && header.geometry.none) row('rings', 'none: ' + header.geometry.none);
  }

  function setMessage(text) {
    const m = $('message');
    m.hidden = !text;
    m.textContent = text || '';
  }

  // The visible part of the frame, binned to the canvas's device pixels.
  async function requestRegion(newFrame) {
    const [id, frame] = state.sequence[state.position] || [];
    if (id === undefined) return;
    const serial = ++state.requestSerial;
    const requested = performance.now();
    const dpr = window.devicePixelRatio || 1;
    const W = canvas.clientWidth, H = canvas.clientHeight;
    let params;
    if (newFrame && state.view.fitted) {
      params = { id, frame, w: Math.max(1, Math.round(W * dpr)), h: Math.max(1, Math.round(H * dpr)) };
    } else {
      const v = state.view;
      const x0 = Math.floor(v.cx - W / 2 / v.scale), x1 = Math.ceil(v.cx + W / 2 / v.scale);
      const y0 = Math.floor(v.cy - H / 2 / v.scale), y1 = Math.ceil(v.cy + H / 2 / v.scale);
      const cw = Math.min(4096, Math.max(1, Math.ceil((x1 - x0) * v.scale * dpr)));
      const ch = Math.min(4096, Math.max(1, Math.ceil((y1 - y0) * v.scale * dpr)));
      params = { id, frame, x0, y0, x1, y1, w: cw, h: ch };
      // A pan or zoom inside what is already here, as finely: nothing to ask
      // (an answer still on its way is for a view left behind).
      if (!newFrame && state.region && covers(state.region.meta, params)) return;
    }
    const steps = {};
    let response;
    try {
      response = await api('/api/frame', params);
      steps.headers = performance.now();
    } catch (e) {
      if (serial === state.requestSerial) setMessage('the viewer is not reachable: ' + e.message);
      return;
    }
    if (serial !== state.requestSerial) return;
    if (!response.ok) {
      const why = await errorOf(response);
      if (serial !== state.requestSerial) return;
      state.region = null;
      state.bitmap = null;
      state.frameSize = null;
      setMessage('cannot show ' + (state.images[id] ? state.images[id].path : '') + ':\n' + why);
      draw();
      markShown(id, frame, requested);
      return;
    }
    const buffer = await response.arrayBuffer();
    steps.body = performance.now();
    if (serial !== state.requestSerial) return;
    const region = parseRegion(buffer);
    setMessage('');
    const size = [region.meta.frame_width, region.meta.frame_height];
    const sizeChanged = !state.frameSize || state.frameSize[0] !== size[0] || state.frameSize[1] !== size[1];
    state.frameSize = size;
    if (state.view.fitted && (sizeChanged || newFrame)) fit(false);
    state.region = region;
    if ($('auto').checked) autoContrast();
    steps.parsed = performance.now();
    recolour();
    steps.coloured = performance.now();
    draw();
    if (newFrame) markShown(id, frame, requested, steps);
  }

  // steps: when the response's headers and body came, and when the cells were
  // parsed and coloured (for the speed bench).
  function markShown(id, frame, requested, steps) {
    const shown = performance.now();
    state.shown.push({ id, frame, requested, shown, steps: steps || {} });
    performance.mark('quorbin-frame-shown', { detail: { id, frame } });
    if (state.playing) schedulePlay(shown - requested);
  }

  // Whether a region holds the cells a request would cover, at least as finely
  // as the server would bin them.
  function covers(m, p) {
    if (m.id !== p.id || m.frame !== p.frame) return false;
    const clamp = (a, hi) => Math.max(0, Math.min(hi, a));
    const x0 = clamp(p.x0, m.frame_width), x1 = clamp(p.x1, m.frame_width);
    const y0 = clamp(p.y0, m.frame_height), y1 = clamp(p.y1, m.frame_height);
    if (x1 <= x0 || y1 <= y0) return false;
    const factor = Math.max(1, Math.ceil((x1 - x0) / p.w), Math.ceil((y1 - y0) / p.h));
    return m.x0 <= x0 && m.y0 <= y0 && m.x1 >= x1 && m.y1 >= y1 && m.factor <= factor;
  }

  let regionTimer = 0;
  function scheduleRegion() {
    clearTimeout(regionTimer);
    regionTimer = setTimeout(() => requestRegion(false), 60);
  }

  // --- contrast and colours --------------------------------------------------

  function autoContrast() {
    const meta = state.region.meta;
    const p = meta.percentiles || {};
    let low = p['1'] !== undefined ? p['1'] : (meta.min || 0);
    let high = p['99.9'] !== undefined ? p['99.9'] : (meta.max || 1);
    if (!(high > low)) high = low + 1;
    state.contrast = { low, high };
    $('low').value = String(low);
    $('high').value = String(high);
  }

  // Control points of the perceptual map, at equal steps from 0 to 1.
  const VIRIDIS = [[68, 1, 84], [72, 40, 120], [62, 73, 137], [49, 104, 142], [38, 130, 142],
                   [31, 158, 137], [53, 183, 121], [109, 205, 89], [180, 222, 44], [253, 231, 37]];

  function colourTable(name) {
    const table = new Uint32Array(256);
    for (let i = 0; i < 256; i++) {
      let r, g, b;
      if (name === 'viridis') {
        const t = i / 255 * (VIRIDIS.length - 1), k = Math.min(VIRIDIS.length - 2, Math.floor(t)), f = t - k;
        [r, g, b] = [0, 1, 2].map((c) => Math.round(VIRIDIS[k][c] * (1 - f) + VIRIDIS[k + 1][c] * f));
      } else {
        r = g = b = name === 'inverted' ? 255 - i : i;
      }
      table[i] = packed(r, g, b);
    }
    return table;
  }

  // ImageData's bytes are R, G, B, A: one little-endian word.
  function packed(r, g, b) { return ((255 << 24) | (b << 16) | (g << 8) | r) >>> 0; }
  function parseColour(hex) {
    const n = parseInt(hex.slice(1), 16);
    return packed((n >> 16) & 255, (n >> 8) & 255, n & 255);
  }

  // A count's colour under the current contrast, stretch and table.
  function colourFunction(table) {
    const low = state.contrast.low, span = Math.max(1e-9, state.contrast.high - low);
    const scale = $('scale').value;
    const logSpan = Math.log1p(span);
    return (v) => {
      let t = (v - low) / span;
      if (t <= 0) t = 0;
      else if (t >= 1) t = 1;
      else if (scale === 'log') t = Math.log1p(v - low) / logSpan;
      else if (scale === 'sqrt') t = Math.sqrt(t);
      return table[(t * 255 + 0.5) | 0];
    };
  }

  // Counts are whole numbers: between the contrast bounds there are usually
  // few enough of them to colour each once, and a cell is then one lookup
  // (exact, whatever the stretch). Wider bounds colour cell by cell.
  const MAX_LOOKUP = 1 << 16;

  function recolour() {
    const region = state.region;
    if (!region) return;
    const { meta, cells } = region;
    const colourOf = colourFunction(colourTable($('cmap').value));
    const noData = parseColour(state.colours.no_data), saturated = parseColour(state.colours.saturated);
    const marksNoData = meta.negative_cells === 'no data';
    const ceiling = meta.saturation === null || meta.saturation === undefined ? Infinity : meta.saturation;
    let bitmap = state.bitmap;
    if (!bitmap || bitmap.width !== meta.width || bitmap.height !== meta.height) {
      bitmap = document.createElement('canvas');
      bitmap.width = meta.width;
      bitmap.height = meta.height;
      bitmap.pixels = new ImageData(meta.width, meta.height);
    }
    const out = new Uint32Array(bitmap.pixels.data.buffer);
    const first = Math.floor(state.contrast.low), last = Math.ceil(state.contrast.high);
    if (last - first < MAX_LOOKUP) {
      const lookup = new Uint32Array(last - first + 1);
      for (let k = 0; k < lookup.length; k++) lookup[k] = colourOf(first + k);
      const top = lookup.length - 1;
      for (let i = 0; i < cells.length; i++) {
        const v = cells[i];
        if (v < 0 && marksNoData) out[i] = noData;
        else if (v >= ceiling) out[i] = saturated;
        else {
          const k = v - first;
          out[i] = lookup[k <= 0 ? 0 : k >= top ? top : k];
        }
      }
    } else {
      for (let i = 0; i < cells.length; i++) {
        const v = cells[i];
        if (v < 0 && marksNoData) out[i] = noData;
        else if (v >= ceiling) out[i] = saturated;
        else out[i] = colourOf(v);
      }
    }
    bitmap.getContext('2d').putImageData(bitmap.pixels, 0, 0);
    state.bitmap = bitmap;
  }

  // --- view: frame cells to canvas pixels ------------------------------------

  function toScreen(x, y) {
    const v = state.view;
    return [(x - v.cx) * v.scale + canvas.clientWidth / 2, (y - v.cy) * v.scale + canvas.clientHeight / 2];
  }
  function toFrame(sx, sy) {
    const v = state.view;
    return [(sx - canvas.clientWidth / 2) / v.scale + v.cx, (sy - canvas.clientHeight / 2) / v.scale + v.cy];
  }

  function fit(redraw = true) {
    if (!state.frameSize) return;
    const [w, h] = state.frameSize;
    state.view = { cx: w / 2, cy: h / 2, scale: Math.min(canvas.clientWidth / w, canvas.clientHeight / h), fitted: true };
    if (redraw) { draw(); scheduleRegion(); }
  }

  function draw() {
    const dpr = window.devicePixelRatio || 1;
    const W = canvas.clientWidth, H = canvas.clientHeight;
    if (canvas.width !== Math.round(W * dpr) || canvas.height !== Math.round(H * dpr)) {
      canvas.width = Math.round(W * dpr);
      canvas.height = Math.round(H * dpr);
    }
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.fillStyle = '#111';
    ctx.fillRect(0, 0, W, H);
    const region = state.region;
    if (!region || !state.bitmap) return;
    const m = region.meta;
    const [sx0, sy0] = toScreen(m.x0, m.y0);
    const [sx1, sy1] = toScreen(m.x1, m.y1);
    ctx.imageSmoothingEnabled = false;
    // The last output cell may cover fewer frame cells than the others.
    ctx.drawImage(state.bitmap, 0, 0, m.width, m.height, sx0, sy0,
                  (sx1 - sx0) * m.width * m.factor / (m.x1 - m.x0), (sy1 - sy0) * m.height * m.factor / (m.y1 - m.y0));
    if ($('rings').checked) drawRings();
    if ($('mask').checked) drawMask();
  }

  const ROUND_D = [50, 20, 10, 8, 6, 5, 4, 3.5, 3, 2.5, 2.2, 2, 1.8, 1.6, 1.5, 1.4, 1.3, 1.2, 1.1, 1, 0.9, 0.8, 0.7, 0.6, 0.5];

  function ringRadiusMm(g, d) {
    const s = g.wavelength_A / (2 * d);
    if (s >= 1) return -1;
    const twoTheta = 2 * Math.asin(s);
    return twoTheta >= Math.PI / 2 ? -1 : g.distance_mm * Math.tan(twoTheta);
  }

  function drawRings() {
    const g = state.header && state.header.geometry;
    if (!g || g.none || !state.frameSize) return;
    const [w, h] = state.frameSize;
    const farthest = Math.max(...[[0, 0], [w, 0], [0, h], [w, h]].map(
      ([x, y]) => Math.hypot((x - g.beam_x_px) * g.pixel_x_mm, (y - g.beam_y_px) * g.pixel_y_mm)));
    const [bx, by] = toScreen(g.beam_x_px, g.beam_y_px);
    ctx.lineWidth = 1;
    ctx.font = '12px system-ui, sans-serif';
    let lastRadius = -Infinity;
    for (const d of ROUND_D) {
      const rMm = ringRadiusMm(g, d);
      if (rMm <= 0 || rMm > farthest) continue;
      const rx = rMm / g.pixel_x_mm * state.view.scale, ry = rMm / g.pixel_y_mm * state.view.scale;
      if (rx - lastRadius < 36) continue;
      lastRadius = rx;
      ctx.strokeStyle = 'rgba(255, 200, 0, 0.8)';
      ctx.beginPath();
      ctx.ellipse(bx, by, rx, ry, 0, 0, 2 * Math.PI);
      ctx.stroke();
      const a = -Math.PI / 4;
      const label = d + ' Å';
      const lx = bx + rx * Math.cos(a) + 3, ly = by + ry * Math.sin(a) - 3;
      ctx.fillStyle = 'rgba(0,0,0,0.6)';
      ctx.fillRect(lx - 1, ly - 11, ctx.measureText(label).width + 2, 14);
      ctx.fillStyle = '#ffd24a';
      ctx.fillText(label, lx, ly);
    }
    // The beam centre.
    ctx.strokeStyle = '#ff4fd8';
    ctx.lineWidth = 2;
    ctx.beginPath();
    ctx.moveTo(bx - 9, by); ctx.lineTo(bx + 9, by);
    ctx.moveTo(bx, by - 9); ctx.lineTo(bx, by + 9);
    ctx.stroke();
  }

  let maskSerial = 0;
  async function loadMask() {
    const [id, frame] = state.sequence[state.position] || [];
    if (id === undefined) return;
    const serial = ++maskSerial;
    const r = await api('/api/mask', { id, frame });
    const j = await r.json().catch(() => ({ error: 'HTTP ' + r.status }));
    if (serial !== maskSerial) return;
    state.mask = j;
    draw();
  }

  function drawMask() {
    const m = state.mask;
    if (!m || m.error) return;
    ctx.strokeStyle = state.colours.outline;
    ctx.lineWidth = 2;
    for (const [x, y, r] of m.discs || []) {
      const [sx, sy] = toScreen(x, y);
      ctx.beginPath();
      ctx.arc(sx, sy, r * state.view.scale, 0, 2 * Math.PI);
      ctx.stroke();
    }
    for (const q of m.quads || []) {
      ctx.beginPath();
      for (let k = 0; k < 4; k++) {
        const [sx, sy] = toScreen(q[2 * k], q[2 * k + 1]);
        if (k === 0) ctx.moveTo(sx, sy); else ctx.lineTo(sx, sy);
      }
      ctx.closePath();
      ctx.stroke();
    }
  }

  // --- the readout under the cursor ------------------------------------------

  let pixelBusy = false, pixelWanted = null;
  async function readPixel(x, y) {
    pixelWanted = [x, y];
    if (pixelBusy) return;
    pixelBusy = true;
    while (pixelWanted) {
      const [px, py] = pixelWanted;
      pixelWanted = null;
      const [id, frame] = state.sequence[state.position] || [];
      if (id === undefined) break;
      try {
        const r = await api('/api/pixel', { id, frame, x: px, y: py });
        const j = await r.json();
        if (!r.ok) { $('readout').textContent = j.error || ''; continue; }
        const value = j.no_data ? 'no data' : String(j.value) + (j.saturated ? ' (saturated)' : '');
        const d = j.d_A === null ? '' : '   d = ' + j.d_A.toFixed(3) + ' Å';
        $('readout').textContent = 'x ' + j.x + '  y ' + j.y + '   ' + value + d;
      } catch (e) {
        $('readout').textContent = '';
      }
    }
    pixelBusy = false;
  }

  // --- navigation -----------------------------------------------------------

  let playTimer = 0;
  function schedulePlay(elapsed) {
    clearTimeout(playTimer);
    const interval = 1000 / Number($('rate').value);
    playTimer = setTimeout(() => {
      if (!state.playing) return;
      if (state.position >= state.sequence.length - 1) { setPlaying(false); return; }
      show(state.position + 1);
    }, Math.max(0, interval - elapsed));
  }
  function setPlaying(on) {
    state.playing = on;
    $('play').textContent = on ? 'stop' : 'play';
    if (on) schedulePlay(0); else clearTimeout(playTimer);
  }

  let drag = null;
  canvas.addEventListener('mousedown', (e) => {
    drag = { x: e.clientX, y: e.clientY, cx: state.view.cx, cy: state.view.cy };
  });
  window.addEventListener('mouseup', () => { drag = null; });
  canvas.addEventListener('mousemove', (e) => {
    const rect = canvas.getBoundingClientRect();
    if (drag) {
      state.view.cx = drag.cx - (e.clientX - drag.x) / state.view.scale;
      state.view.cy = drag.cy - (e.clientY - drag.y) / state.view.scale;
      state.view.fitted = false;
      draw();
      scheduleRegion();
    }
    if (!state.frameSize) return;
    const [fx, fy] = toFrame(e.clientX - rect.left, e.clientY - rect.top);
    const x = Math.floor(fx), y = Math.floor(fy);
    if (x < 0 || y < 0 || x >= state.frameSize[0] || y >= state.frameSize[1]) {
      $('readout').textContent = '\u00a0';
      return;
    }
    readPixel(x, y);
  });
  canvas.addEventListener('wheel', (e) => {
    e.preventDefault();
    const rect = canvas.getBoundingClientRect();
    const sx = e.clientX - rect.left, sy = e.clientY - rect.top;
    const [fx, fy] = toFrame(sx, sy);
    const factor = Math.exp(-e.deltaY * (e.deltaMode === 1 ? 0.05 : 0.0015));
    const v = state.view;
    v.scale = Math.min(64, Math.max(0.01, v.scale * factor));
    // The cell under the cursor stays under it.
    v.cx = fx - (sx - canvas.clientWidth / 2) / v.scale;
    v.cy = fy - (sy - canvas.clientHeight / 2) / v.scale;
    v.fitted = false;
    draw();
    scheduleRegion();
  }, { passive: false });
  canvas.addEventListener('dblclick', () => fit());

  $('slider').addEventListener('input', () => show(Number($('slider').value)));
  $('prev').addEventListener('click', () => show(state.position - 1));
  $('next').addEventListener('click', () => show(state.position + 1));
  $('play').addEventListener('click', () => setPlaying(!state.playing));
  for (const id of ['scale', 'cmap']) $(id).addEventListener('change', () => { recolour(); draw(); });
  for (const id of ['low', 'high'])
    $(id).addEventListener('change', () => {
      $('auto').checked = false;
      const low = Number($('low').value), high = Number($('high').value);
      if (Number.isFinite(low) && Number.isFinite(high) && high > low) state.contrast = { low, high };
      recolour();
      draw();
    });
  $('auto').addEventListener('change', () => {
    if ($('auto').checked && state.region) { autoContrast(); recolour(); draw(); }
  });
  $('rings').addEventListener('change', draw);
  $('mask').addEventListener('change', () => { if ($('mask').checked && !state.mask) loadMask(); draw(); });
  document.addEventListener('keydown', (e) => {
    if (e.target instanceof HTMLInputElement && e.target.type !== 'checkbox' && e.target.type !== 'range') return;
    if (e.target instanceof HTMLSelectElement) return;
    const moves = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1, PageDown: 10, PageUp: -10 };
    if (e.key in moves) { e.preventDefault(); show(state.position + moves[e.key]); }
    else if (e.key === 'Home') show(0);
    else if (e.key === 'End') show(state.sequence.length - 1);
    else if (e.key === ' ') { e.preventDefault(); setPlaying(!state.playing); }
  });
  window.addEventListener('resize', () => { if (state.view.fitted) fit(); else { draw(); scheduleRegion(); } });

  // A followed dataset grows: poll the list, and jump to the newest frame when asked.
  async function followLoop() {
    try {
      const changed = await loadList();
      if (changed && $('follow').checked) show(state.sequence.length - 1);
    } catch (e) { /* the server may be restarting: try again */ }
    setTimeout(followLoop, 1500);
  }

  // Hooks for the browser tests and the speed bench.
  window.quorbinView = { state, toScreen, toFrame, show, fit, goToImage };

  (async () => {
    try {
      await loadList();
    } catch (e) {
      setMessage('cannot list the images: ' + e.message);
      return;
    }
    if (!state.sequence.length) setMessage('no images yet');
    else await show(0);
    if (state.follow) setTimeout(followLoop, 1500);
  })();
})();
