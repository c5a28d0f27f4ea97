"use strict";
// The preview page of an output folder. Every pixel shown is drawn from the sprites' palette
// indices and the palette (both written with the page), so zoom is pixel-exact and a recolour
// is the game's own index remapping. A model's data arrives in a script of its own, added to
// the page when the model is first shown.

// Errors are recorded where a test (or a curious user) can read them.
window.q5errors = [];
window.addEventListener("error", (event) => window.q5errors.push(String(event.message)));
window.addEventListener("unhandledrejection",
                        (event) => window.q5errors.push(String(event.reason)));

(() => {
  const DATA = JSON.parse(document.getElementById("q5-data").textContent);
  const PALETTE = DATA.palette;
  const MODELS = DATA.models;
  const ZOOMS = [1, 2, 3, 4, 5, 6, 7, 8];
  const MARGIN = 8; // sprite pixels around all that a model shows
  const TILE_WIDTH = 64; // pixels of a tile at zoom level 1
  const TILE_HEIGHT = 32;
  const CHECKER = 8; // pixels of a square of the checkerboard
  const ORIGIN_ARM = 5; // pixels from the origin to the end of each arm of its cross
  // A canvas beyond these sizes fails or exhausts the browser; such zooms are not offered.
  const MAX_CANVAS_SIDE = 16384;
  const MAX_CANVAS_PIXELS = 1 << 26;
  const CACHED_MODELS = 24; // decoded models kept for going back and forth
  const DEFAULT_FPS = 10;
  const MAX_FPS = 60;
  // Manifest fields the settings leave out: the sprites are shown, the hashes are for resuming,
  // and the rest have tables of their own.
  const UNSHOWN_FIELDS = new Set(["sprites", "warnings", "settings_hash", "input_hash",
                                  "contact_sheet", "animations", "atlas", "palette_gaps"]);

  const $ = (id) => document.getElementById(id);
  const mod = (a, n) => ((a % n) + n) % n;

  // Colours as 32-bit values in the byte order of an ImageData, whatever the machine's.
  function rgba(r, g, b) {
    return new Uint32Array(new Uint8Array([r, g, b, 255]).buffer)[0];
  }
  const hexColour = (hex) => {
    const n = parseInt(hex, 16);
    return rgba(n >> 16, (n >> 8) & 255, n & 255);
  };
  const COLOURS = Uint32Array.from(PALETTE.colours, hexColour);
  const CHECKER_COLOURS = [rgba(0x9c, 0x9c, 0x9c), rgba(0xc4, 0xc4, 0xc4)];
  const ORIGIN_COLOUR = rgba(255, 0, 255);
  // Half way to white, byte by byte (the alpha byte stays 255).
  const lighten = (c) => (((c >>> 1) & 0x7f7f7f7f) | 0x80808080) >>> 0;

  const state = {
    entry: null, // the listed model shown
    model: null, // its data, once loaded
    zoom: 1,
    background: "checker",
    grid: false,
    origin: true,
    level: 1, // the zoom level the sprites were rendered at
    animation: "", // "" for sprites of no animation
    tile: "all",
    view: 0, // positions in the lists of views and frames
    frame: 0,
    fps: DEFAULT_FPS,
    timer: 0, // while playing
    remap: {}, // colour region → first index of the ramp its pixels are drawn with
    listed: [], // the listed models the filter lets through
  };
  const buttons = new Map(); // listed model → its button in the list
  let drawings = 0;

  // Loading: a model's script calls q5preview.loaded with its data.
  const cache = new Map(); // key → model, the most recently shown last
  const waiting = new Map(); // key → the promise's resolve and reject
  window.q5preview = {
    loaded(key, data) {
      const pending = waiting.get(key);
      if (pending) {
        waiting.delete(key);
        pending.resolve(data);
      }
    },
  };

  function requestData(key) {
    return new Promise((resolve, reject) => {
      waiting.set(key, {resolve, reject});
      const script = document.createElement("script");
      const fail = (why) => {
        script.remove();
        if (waiting.has(key)) {
          waiting.delete(key);
          reject(new Error(why));
        }
      };
      script.onload = () => fail("its data script holds no data");
      script.onerror = () => fail("its data script is missing");
      script.src = `${DATA.data_folder}/${encodeURIComponent(key)}.js`;
      document.head.append(script);
    });
  }

  async function inflate(base64) {
    const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
    const stream = new Blob([bytes]).stream().pipeThrough(new DecompressionStream("deflate"));
    return new Uint8Array(await new Response(stream).arrayBuffer());
  }

  async function loadModel(entry) {
    let model = cache.get(entry.key);
    if (!model) {
      const data = await requestData(entry.key);
      model = prepareModel(data.manifest, await Promise.all(data.pixels.map(inflate)));
    }
    cache.delete(entry.key);
    cache.set(entry.key, model);
    if (cache.size > CACHED_MODELS) cache.delete(cache.keys().next().value);
    return model;
  }

  function prepareModel(manifest, pixels) {
    const sprites = manifest.sprites.map((entry, index) => {
      const sprite = {
        entry, pixels: pixels[index], w: entry.width, h: entry.height,
        x: entry.x_offset, y: entry.y_offset, level: entry.zoom ?? 1,
        animation: entry.animation === undefined ? "" : String(entry.animation),
        tile: Array.isArray(entry.tile) ? entry.tile.join(",") : "",
        view: entry.view ?? index, frame: entry.frame ?? 0, time: entry.time,
      };
      if (sprite.pixels.length !== sprite.w * sprite.h) {
        throw new Error(`${entry.file} holds ${sprite.pixels.length} pixels, not ` +
                        `${sprite.w} x ${sprite.h}`);
      }
      return sprite;
    });
    return {manifest, sprites, regions: remappableRegions(sprites),
            levels: sorted(sprites.map((s) => s.level)),
            animations: ordered(sprites.map((s) => s.animation)),
            tiles: ordered(sprites.map((s) => s.tile)), stages: new Map()};
  }

  const ordered = (values) => [...new Set(values)];
  const sorted = (values) => ordered(values).sort((a, b) => a - b);

  // The remappable regions that have pixels in the model.
  function remappableRegions(sprites) {
    const used = new Uint8Array(256);
    for (const sprite of sprites) {
      const pixels = sprite.pixels;
      for (let i = 0; i < pixels.length; i++) used[pixels[i]] = 1;
    }
    return Object.keys(PALETTE.remappable).filter((region) => {
      const start = PALETTE.remappable[region];
      return used.subarray(start, start + PALETTE.ramp_length).some((u) => u);
    });
  }

  // What is shown: the sprites of the chosen level, animation, view, frame and tile.
  function selection() {
    const candidates = state.model.sprites.filter(
      (s) => s.level === state.level && s.animation === state.animation);
    const views = sorted(candidates.map((s) => s.view));
    const view = views[mod(state.view, views.length)];
    const inView = candidates.filter((s) => s.view === view);
    const frames = sorted(inView.map((s) => s.frame));
    const frame = frames[mod(state.frame, frames.length)];
    const shown = inView.filter(
      (s) => s.frame === frame && (state.tile === "all" || s.tile === state.tile));
    return {views, view, frames, frame, shown};
  }

  // The projected rectangle drawn for a zoom level: every sprite of the level in any view or
  // frame and the origin's tile, so that nothing moves on screen while the model turns.
  function stageOf(model, level) {
    let stage = model.stages.get(level);
    if (stage) return stage;
    let [x0, y0] = [-TILE_WIDTH * level / 2, -TILE_HEIGHT * level / 2];
    let [x1, y1] = [-x0, -y0];
    for (const s of model.sprites) {
      if (s.level !== level) continue;
      x0 = Math.min(x0, s.x);
      y0 = Math.min(y0, s.y);
      x1 = Math.max(x1, s.x + s.w);
      y1 = Math.max(y1, s.y + s.h);
    }
    stage = {x: x0 - MARGIN, y: y0 - MARGIN, w: x1 - x0 + 2 * MARGIN, h: y1 - y0 + 2 * MARGIN};
    model.stages.set(level, stage);
    return stage;
  }

  // The palette as the game draws it: each remapped region's shade k from the chosen ramp.
  function colourTable() {
    const colours = COLOURS.slice();
    for (const [region, ramp] of Object.entries(state.remap)) {
      const start = PALETTE.remappable[region];
      for (let k = 0; k < PALETTE.ramp_length; k++) colours[start + k] = COLOURS[ramp + k];
    }
    return colours;
  }

  function compose(stage, shown) {
    const buffer = new Uint32Array(stage.w * stage.h);
    fillBackground(buffer, stage);
    if (state.grid) drawGrid(buffer, stage);
    const colours = colourTable();
    for (const sprite of shown) blit(buffer, stage, sprite, colours);
    if (state.origin) drawOrigin(buffer, stage);
    return buffer;
  }

  function fillBackground(buffer, stage) {
    if (state.background !== "checker") {
      buffer.fill(COLOURS[PALETTE.grounds[state.background]]);
      return;
    }
    for (let y = 0; y < stage.h; y++) {
      const row = Math.floor((y + stage.y) / CHECKER);
      for (let x = 0; x < stage.w; x++) {
        buffer[y * stage.w + x] = CHECKER_COLOURS[(row + Math.floor((x + stage.x) / CHECKER)) & 1];
      }
    }
  }

  // The tiles' edges as the game's 2:1 lines, one pixel per column: the origin is the centre
  // of a tile, whose corners lie half a tile's width and height away from it.
  function drawGrid(buffer, stage) {
    const height = TILE_HEIGHT * state.level;
    for (let y = 0; y < stage.h; y++) {
      const v = y + stage.y + 1 - height / 2;
      for (let x = 0; x < stage.w; x++) {
        const half = (x + stage.x + 0.5) / 2;
        if (mod(v - half, height) < 1 || mod(v + half, height) < 1) {
          buffer[y * stage.w + x] = lighten(buffer[y * stage.w + x]);
        }
      }
    }
  }

  function blit(buffer, stage, sprite, colours) {
    const left = sprite.x - stage.x;
    const top = sprite.y - stage.y;
    for (let y = 0; y < sprite.h; y++) {
      const row = (top + y) * stage.w + left;
      const from = y * sprite.w;
      for (let x = 0; x < sprite.w; x++) {
        const index = sprite.pixels[from + x];
        if (index !== 0) buffer[row + x] = colours[index];
      }
    }
  }

  // A cross two pixels thick whose centre is the origin, a corner between four pixels.
  function drawOrigin(buffer, stage) {
    const put = (x, y) => {
      if (x >= 0 && y >= 0 && x < stage.w && y < stage.h) buffer[y * stage.w + x] = ORIGIN_COLOUR;
    };
    const [ox, oy] = [-stage.x, -stage.y];
    for (let d = -ORIGIN_ARM; d < ORIGIN_ARM; d++) {
      for (const e of [-1, 0]) {
        put(ox + d, oy + e);
        put(ox + e, oy + d);
      }
    }
  }

  const canvas = $("sprite");
  const offscreen = document.createElement("canvas");

  function draw() {
    if (!state.model) return;
    const picked = selection();
    const stage = stageOf(state.model, state.level);
    limitZoom(stage);
    const buffer = compose(stage, picked.shown);
    offscreen.width = stage.w;
    offscreen.height = stage.h;
    offscreen.getContext("2d").putImageData(
      new ImageData(new Uint8ClampedArray(buffer.buffer), stage.w, stage.h), 0, 0);
    canvas.width = stage.w * state.zoom;
    canvas.height = stage.h * state.zoom;
    // One canvas pixel per device pixel; `image-rendering` keeps any other scale sharp.
    canvas.style.width = `${canvas.width / devicePixelRatio}px`;
    canvas.style.height = `${canvas.height / devicePixelRatio}px`;
    const context = canvas.getContext("2d");
    context.imageSmoothingEnabled = false;
    context.drawImage(offscreen, 0, 0, canvas.width, canvas.height);
    showPosition(picked);
    Object.assign(canvas.dataset, {
      model: state.entry.folder, stage: `${stage.x} ${stage.y} ${stage.w} ${stage.h}`,
      zoom: state.zoom, view: picked.view, frame: picked.frame, drawn: ++drawings,
    });
  }

  function limitZoom(stage) {
    const fits = (zoom) => stage.w * zoom <= MAX_CANVAS_SIDE && stage.h * zoom <= MAX_CANVAS_SIDE
      && stage.w * stage.h * zoom * zoom <= MAX_CANVAS_PIXELS;
    while (state.zoom > 1 && !fits(state.zoom)) state.zoom--;
    for (const button of $("zooms").children) {
      const zoom = Number(button.dataset.zoom);
      button.disabled = !fits(zoom);
      button.setAttribute("aria-pressed", String(zoom === state.zoom));
    }
  }

  function showPosition(picked) {
    const angle = picked.shown[0]?.entry.angle;
    $("view-label").textContent = `view ${picked.views.indexOf(picked.view) + 1} / ` +
      `${picked.views.length}` + (typeof angle === "number" ? ` \u00b7 ${angle}\u00b0` : "");
    $("frame-label").textContent = `frame ${picked.frames.indexOf(picked.frame) + 1} / ` +
      `${picked.frames.length}`;
    const sheet = state.model.manifest.contact_sheet;
    const links = document.createElement("p");
    if (typeof sheet === "string") links.append(fileLink(sheet, "contact sheet"));
    $("files").replaceChildren(shownTable(picked.shown), links);
  }

  // Each sprite shown: its file, size and offsets (where its top left corner lies from the
  // origin), with its tile's and its place in the atlas when it has them.
  function shownTable(shown) {
    const tiled = shown.some((s) => s.tile !== "");
    const placed = shown.some((s) => isObject(s.entry.atlas));
    const heads = ["Sprite", "Size", "x offset", "y offset"];
    if (tiled) heads.push("Tile", "Tile offset");
    if (placed) heads.push("Atlas page", "Atlas x, y");
    return table("Shown", heads, shown.map((s) => {
      const cells = [fileLink(String(s.entry.file)), `${s.w} \u00d7 ${s.h}`, String(s.x),
                     String(s.y)];
      if (tiled) cells.push(s.tile, shownValue(s.entry.tile_offset ?? ""));
      const atlas = isObject(s.entry.atlas) ? s.entry.atlas : {};
      if (placed) cells.push(shownValue(atlas.page ?? ""), `${atlas.x ?? ""}, ${atlas.y ?? ""}`);
      return cells;
    }));
  }

  const isObject = (value) => typeof value === "object" && value !== null && !Array.isArray(value);
  const objects = (value) => (Array.isArray(value) ? value.filter(isObject) : []);

  // A table of text and elements under a caption and a row of column names.
  function table(caption, heads, rows) {
    const element = document.createElement("table");
    element.className = "data";
    element.createCaption().textContent = caption;
    const head = element.createTHead().insertRow();
    for (const name of heads) {
      const cell = document.createElement("th");
      cell.textContent = name;
      head.append(cell);
    }
    const body = element.createTBody();
    for (const cells of rows) {
      const row = body.insertRow();
      for (const cell of cells) row.insertCell().append(cell);
    }
    return element;
  }

  // A link to a file of the model's folder; only text when a name has no URL (a file name
  // that is not valid Unicode).
  function fileLink(file, label = file) {
    const link = document.createElement("a");
    try {
      link.href = `${encodeURIComponent(state.entry.folder)}/${encodeURIComponent(file)}`;
    } catch {
      link.removeAttribute("href");
    }
    link.textContent = label;
    return link;
  }

  // The model list, with its filter.
  function renderList() {
    const query = $("filter").value.trim().toLowerCase();
    state.listed = MODELS.filter((m) => !query || m.folder.toLowerCase().includes(query)
                                        || m.model.toLowerCase().includes(query));
    $("models").replaceChildren(...state.listed.map(listItem));
    const failed = MODELS.filter((m) => m.failed).length;
    $("count").textContent = (state.listed.length === MODELS.length
      ? `${MODELS.length} models` : `${state.listed.length} of ${MODELS.length} models`)
      + (failed ? ` \u00b7 ${failed} failed in the last run` : "");
    markCurrent();
  }

  function listItem(entry) {
    let button = buttons.get(entry);
    if (!button) {
      button = document.createElement("button");
      button.type = "button";
      button.title = entry.model;
      const name = document.createElement("span");
      name.className = "name";
      name.textContent = entry.folder;
      button.append(name);
      if (entry.failed) button.append(badge(CROSS, "", "bad", `failed: ${entry.failed}`));
      else if (entry.problem) button.append(badge(CROSS, "", "bad", entry.problem));
      else if (entry.warnings) {
        button.append(badge(WARNING, String(entry.warnings), "", `${entry.warnings} warnings`));
      }
      button.addEventListener("click", () => select(entry));
      buttons.set(entry, button);
    }
    const item = document.createElement("li");
    item.append(button);
    return item;
  }

  // A badge's shape is drawn, as the toolbar's are: a symbol of a font may be missing.
  const CROSS = "M2 3.4 3.4 2 6 4.6 8.6 2 10 3.4 7.4 6 10 8.6 8.6 10 6 7.4 3.4 10 2 8.6 4.6 6z";
  const WARNING = "M6 1 11.5 11H.5zM5.3 4.2v3.6h1.4V4.2zM5.3 8.6V10h1.4V8.6z";

  const SVG = "http://www.w3.org/2000/svg";

  function badge(path, text, kind, title) {
    const span = document.createElement("span");
    span.className = `badge ${kind}`;
    const svg = document.createElementNS(SVG, "svg");
    svg.setAttribute("viewBox", "0 0 12 12");
    svg.setAttribute("aria-hidden", "true");
    const shape = document.createElementNS(SVG, "path");
    shape.setAttribute("d", path);
    shape.setAttribute("fill-rule", "evenodd");
    svg.append(shape);
    span.append(svg, text);
    span.title = title;
    return span;
  }

  function markCurrent() {
    for (const [entry, button] of buttons) {
      button.setAttribute("aria-current", String(entry === state.entry));
    }
  }

  async function select(entry) {
    stop();
    state.entry = entry;
    markCurrent();
    buttons.get(entry)?.scrollIntoView({block: "nearest"});
    try {
      history.replaceState(null, "", `#${encodeURIComponent(entry.folder)}`);
    } catch {
      // Some browsers refuse it for files; the page works without.
    }
    $("model-name").textContent = entry.folder;
    $("model-note").textContent = entry.model === entry.folder ? "" : entry.model;
    const failure = entry.failed ? `The last run failed on this model: ${entry.failed}` : "";
    if (!entry.key) {
      const problem = entry.problem ? `This model cannot be shown: ${entry.problem}.` : "";
      show(null, [failure, problem].filter(Boolean).join(" \u00b7 "));
      return;
    }
    if (!cache.has(entry.key)) show(null, "Loading\u2026");
    let model;
    try {
      model = await loadModel(entry);
    } catch (error) {
      if (state.entry === entry) {
        show(null, `This model cannot be shown: ${error.message}. Render into this folder ` +
                   "again to write its page anew.");
      }
      return;
    }
    if (state.entry === entry) {
      show(model, failure && `${failure} (shown: its sprites of an earlier run)`);
    }
  }

  function show(model, message = "") {
    state.model = model;
    $("message").textContent = message;
    canvas.hidden = !model;
    for (const id of ["files", "recolour", "details"]) $(id).hidden = !model;
    if (!model) return;
    if (!model.levels.includes(state.level)) state.level = model.levels[0];
    if (!model.animations.includes(state.animation)) state.animation = model.animations[0];
    if (!model.tiles.includes(state.tile)) state.tile = "all";
    state.frame = 0;
    state.fps = framesPerSecond(model);
    $("fps").value = state.fps;
    showChoices(model);
    showRecolour(model);
    showDetails(model);
    draw();
  }

  function framesPerSecond(model) {
    const fps = model.manifest.fps;
    if (typeof fps === "number" && fps > 0) return Math.min(MAX_FPS, fps);
    const times = sorted(model.sprites.filter((s) => s.animation === state.animation
                                              && typeof s.time === "number")
                                      .map((s) => s.time));
    const step = times.length > 1 ? times[1] - times[0] : 0;
    return step > 0 ? Math.min(MAX_FPS, Math.max(1, Math.round(1 / step))) : DEFAULT_FPS;
  }

  function fillSelect(select, options, value) {
    select.replaceChildren(...options.map(([v, label]) => new Option(label, v)));
    select.value = value;
  }

  function showChoices(model) {
    $("level-group").hidden = model.levels.length < 2;
    fillSelect($("level"), model.levels.map((l) => [String(l), `${l}x (${TILE_WIDTH * l} px tiles)`]),
               String(state.level));
    $("tile-group").hidden = model.tiles.length < 2;
    fillSelect($("tile"), [["all", "all tiles"], ...model.tiles.map((t) => [t, `tile ${t}`])],
               state.tile);
    const animated = model.animations.some((a) => a !== "") || model.sprites.some((s) => s.frame);
    $("animation-group").hidden = !animated;
    fillSelect($("animation"), model.animations.map((a) => [a, a === "" ? "still" : a]),
               state.animation);
  }

  function showRecolour(model) {
    const section = $("recolour");
    section.replaceChildren();
    if (!model.regions.length) {
      section.append("No recolourable pixels.");
      return;
    }
    const length = PALETTE.ramp_length;
    for (const region of model.regions) {
      const start = PALETTE.remappable[region];
      const row = document.createElement("div");
      row.className = "ramp-row";
      const label = document.createElement("span");
      label.className = "label";
      label.textContent = `Recolour region ${region} (${start}\u2013${start + length - 1})`;
      row.append(label, rampButton(region, "", "as rendered"));
      for (const ramp of PALETTE.ramps) row.append(rampButton(region, ramp));
      section.append(row);
    }
    markRamps();
  }

  function rampButton(region, ramp, text = "") {
    const button = document.createElement("button");
    button.type = "button";
    Object.assign(button.dataset, {region, ramp});
    if (text) {
      button.className = "as-rendered";
      button.textContent = text;
    } else {
      const length = PALETTE.ramp_length;
      button.title = `ramp ${ramp}\u2013${ramp + length - 1}`;
      const swatch = document.createElement("span");
      swatch.className = "swatch";
      const stops = PALETTE.colours.slice(ramp, ramp + length).map(
        (hex, k) => `#${hex} ${(100 * k) / length}% ${(100 * (k + 1)) / length}%`);
      swatch.style.background = `linear-gradient(to right, ${stops.join(", ")})`;
      button.append(swatch);
    }
    button.addEventListener("click", () => {
      if (ramp === "") delete state.remap[region];
      else state.remap[region] = ramp;
      markRamps();
      draw();
    });
    return button;
  }

  function markRamps() {
    for (const button of $("recolour").querySelectorAll("button")) {
      const chosen = state.remap[button.dataset.region];
      const ramp = button.dataset.ramp;
      button.setAttribute("aria-pressed",
                          String(ramp === "" ? chosen === undefined : Number(ramp) === chosen));
    }
  }

  function showDetails(model) {
    const manifest = model.manifest;
    const warnings = Array.isArray(manifest.warnings) ? manifest.warnings : [];
    $("warnings").replaceChildren(...warnings.map((w) => {
      const item = document.createElement("li");
      item.textContent = String(w);
      return item;
    }));
    const rows = Object.keys(manifest).filter((key) => !UNSHOWN_FIELDS.has(key))
      .map((key) => [key, shownValue(manifest[key])]);
    rows.push(["sprites", String(manifest.sprites.length)]);
    $("settings").replaceChildren(...rows.map(([key, value]) => {
      const row = document.createElement("tr");
      const name = document.createElement("th");
      const cell = document.createElement("td");
      name.textContent = key;
      cell.textContent = value;
      row.append(name, cell);
      return row;
    }));
    $("tables").replaceChildren(...[animationTable(manifest), atlasTable(model),
                                    gapTable(manifest)].filter(Boolean));
  }

  function animationTable(manifest) {
    const animations = objects(manifest.animations);
    if (!animations.length) return null;
    return table("Animations", ["Animation", "Frames", "Duration"], animations.map(
      (a) => [shownValue(a.name), shownValue(a.frames), `${shownValue(a.duration)} s`]));
  }

  // The atlas pages with the sprites on each, and its metadata files.
  function atlasTable(model) {
    const atlas = model.manifest.atlas;
    if (!isObject(atlas)) return null;
    const pages = objects(atlas.pages);
    const count = (file) => model.sprites.filter((s) => s.entry.atlas?.page === file).length;
    const element = table(`Atlas: pages of at most ${shownValue(atlas.page_size)} px`,
                          ["Page", "Size", "Sprites"], pages.map(
      (p) => [fileLink(String(p.file)), `${shownValue(p.w)} \u00d7 ${shownValue(p.h)}`,
              String(count(p.file))]));
    const files = Array.isArray(atlas.files) ? atlas.files : [];
    if (files.length) {
      const row = element.createTFoot().insertRow();
      row.insertCell().textContent = "metadata";
      const cell = row.insertCell();
      cell.colSpan = 2;
      cell.append(...files.map((file) => fileLink(String(file))));
    }
    return element;
  }

  // The source colours the palette cannot show, each with the colour it becomes.
  function gapTable(manifest) {
    const gaps = objects(manifest.palette_gaps).filter(
      (g) => isLevels(g.color) && isLevels(g.becomes) && typeof g.share === "number"
             && typeof g.delta_e === "number");
    if (!gaps.length) return null;
    return table("Colours the palette cannot show",
                 ["Source colour", "Becomes", "Share", "\u0394E"], gaps.map((g) => [
      colourCell(g.color), colourCell(g.becomes, g.index), percent(g.share),
      g.delta_e.toFixed(1)]));
  }

  const percent = (share) => (share < 0.001 ? "< 0.1%" : `${(100 * share).toFixed(1)}%`);

  const isLevels = (value) => Array.isArray(value) && value.length === 3
    && value.every((v) => Number.isInteger(v) && v >= 0 && v <= 255);

  function colourCell(levels, index) {
    const cell = document.createElement("span");
    const swatch = document.createElement("span");
    swatch.className = "colour";
    swatch.style.background = `rgb(${levels.join(", ")})`;
    const hex = levels.map((v) => v.toString(16).padStart(2, "0")).join("");
    cell.append(swatch, `#${hex}` + (Number.isInteger(index) ? ` (index ${index})` : ""));
    return cell;
  }

  function shownValue(value) {
    if (Array.isArray(value) && value.every((v) => typeof v !== "object")) return value.join(", ");
    return typeof value === "object" ? JSON.stringify(value) : String(value);
  }

  // Turning, frames and playing.
  function turn(step) {
    if (!state.model) return;
    state.view = mod(state.view + step, selection().views.length);
    draw();
  }

  function stepFrame(step) {
    if (!state.model) return;
    state.frame = mod(state.frame + step, selection().frames.length);
    draw();
  }

  function togglePlay() {
    if (state.timer) {
      stop();
      return;
    }
    if (!state.model || selection().frames.length < 2) return;
    state.timer = setInterval(() => stepFrame(1), 1000 / state.fps);
    $("play").setAttribute("aria-pressed", "true");
  }

  function stop() {
    clearInterval(state.timer);
    state.timer = 0;
    $("play").setAttribute("aria-pressed", "false");
  }

  function stepModel(step) {
    const at = state.listed.indexOf(state.entry);
    const next = state.listed[at < 0 ? 0 : at + step];
    if (next) select(next);
  }

  function setZoom(zoom) {
    state.zoom = zoom;
    draw();
  }

  const KEYS = new Map([
    ["ArrowRight", () => turn(1)], ["ArrowLeft", () => turn(-1)],
    ["ArrowDown", () => stepModel(1)], ["ArrowUp", () => stepModel(-1)],
    [" ", togglePlay], [",", () => stepFrame(-1)], [".", () => stepFrame(1)],
    ["g", () => $("grid").click()], ["o", () => $("origin").click()],
    ...ZOOMS.map((zoom) => [String(zoom), () => setZoom(zoom)]),
  ]);

  document.addEventListener("keydown", (event) => {
    const action = KEYS.get(event.key);
    const target = event.target;
    if (!action || event.altKey || event.ctrlKey || event.metaKey) return;
    // Typing into a field, choosing in a list and pressing a button keep their own keys.
    if (target.closest("input[type=search], input[type=number], select, textarea")) return;
    if (event.key === " " && target.closest("button, input")) return;
    event.preventDefault();
    action();
  });

  function setUp() {
    for (const zoom of ZOOMS) {
      const button = document.createElement("button");
      button.type = "button";
      button.dataset.zoom = zoom;
      button.textContent = `${zoom}\u00d7`;
      button.addEventListener("click", () => setZoom(zoom));
      $("zooms").append(button);
    }
    fillSelect($("background"), [["checker", "checkerboard"],
                                 ...Object.keys(PALETTE.grounds).map((g) => [g, g])],
               state.background);
    $("background").addEventListener("change", (e) => {
      state.background = e.target.value;
      draw();
    });
    $("grid").checked = state.grid;
    $("origin").checked = state.origin;
    for (const id of ["grid", "origin"]) {
      $(id).addEventListener("change", (e) => {
        state[id] = e.target.checked;
        draw();
      });
    }
    $("view-prev").addEventListener("click", () => turn(-1));
    $("view-next").addEventListener("click", () => turn(1));
    $("frame-prev").addEventListener("click", () => stepFrame(-1));
    $("frame-next").addEventListener("click", () => stepFrame(1));
    $("play").addEventListener("click", togglePlay);
    $("fps").addEventListener("change", (e) => {
      state.fps = Math.min(MAX_FPS, Math.max(1, Number(e.target.value) || DEFAULT_FPS));
      if (state.timer) {
        stop();
        togglePlay();
      }
    });
    $("level").addEventListener("change", (e) => {
      state.level = Number(e.target.value);
      draw();
    });
    $("tile").addEventListener("change", (e) => {
      state.tile = e.target.value;
      draw();
    });
    $("animation").addEventListener("change", (e) => {
      state.animation = e.target.value;
      state.frame = 0;
      state.fps = framesPerSecond(state.model);
      $("fps").value = state.fps;
      stop();
      draw();
    });
    $("filter").addEventListener("input", renderList);
    renderList();
    if (typeof DecompressionStream === "undefined") {
      $("message").textContent = "This browser is too old to show the sprites " +
                                 "(it has no DecompressionStream).";
      return;
    }
    let wanted = "";
    try {
      wanted = decodeURIComponent(location.hash.slice(1));
    } catch {
      // A hash that is no model's name shows the first model.
    }
    const first = MODELS.find((m) => m.folder === wanted) || MODELS.find((m) => m.key)
      || MODELS[0];
    if (first) select(first);
    else show(null, "No models in this folder yet.");
  }

  setUp();
})();
