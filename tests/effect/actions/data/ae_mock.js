// A small model of the After Effects scripting objects the effect's host
// scripts and expressions use, written for our tests (not the host's own).
//
//   node ae_mock.js script SCENE.json SCRIPT.js   runs a host script
//   node ae_mock.js expr SCENE.json EXPR.txt      evaluates an expression on
//                                                 the scene's first comp
// Prints one JSON object: the script's result and the project afterwards.
'use strict';
const fs = require('fs');
const vm = require('vm');

class Property {
  constructor(name, matchName, value) {
    this.name = name;
    this.matchName = matchName || name;
    this.value = value;
    this.expression = '';
    this.keys = [];
    this.canSetExpression = true;
    this.dimensionsSeparated = false;
  }
  get numKeys() { return this.keys.length; }
  get expressionEnabled() { return this.expression !== ''; }
  setValue(v) {
    if (this.keys.length > 0) throw new Error('setValue on a keyed property: ' + this.name);
    this.value = v;
  }
  removeKey(i) { this.keys.splice(i - 1, 1); }
}

class Group {
  constructor(name, matchName, props) {
    this.name = name;
    this.matchName = matchName || name;
    this.props = props || [];
    this.enabled = true;
    this.owner = null;
  }
  get numProperties() { return this.props.length; }
  property(k) {
    if (typeof k === 'number') {
      if (k < 1 || k > this.props.length) throw new Error('no property ' + k + ' in ' + this.name);
      return this.props[k - 1];
    }
    for (const p of this.props) if (p.matchName === k || p.name === k) return p;
    return null;
  }
  remove() {
    const i = this.owner.props.indexOf(this);
    if (i >= 0) this.owner.props.splice(i, 1);
  }
}

function transformGroup(w, h) {
  return new Group('Transform', 'ADBE Transform Group', [
    new Property('Anchor Point', 'ADBE Anchor Point', [w / 2, h / 2]),
    new Property('Position', 'ADBE Position', [w / 2, h / 2]),
    new Property('Scale', 'ADBE Scale', [100, 100]),
    new Property('Rotation', 'ADBE Rotate Z', 0),
    new Property('Opacity', 'ADBE Opacity', 100),
  ]);
}

class Layer {
  constructor(spec, comp) {
    this.comp = comp;
    this.name = spec.name;
    this.width = spec.width || (spec.source && spec.source.width) || comp.width;
    this.height = spec.height || (spec.source && spec.source.height) || comp.height;
    this.source = spec.source === undefined ? { width: this.width, height: this.height, pixelAspect: 1 } : spec.source;
    this.threeDLayer = !!spec.threeD;
    this.parent = null;
    this.hasTrackMatte = !!spec.trackMatte;
    this.locked = false;
    this.enabled = true;
    this.solo = false;
    this.guideLayer = false;
    this.shy = false;
    this.motionBlur = true;
    this.blendingMode = 0;
    this.nullLayer = !!spec.nullLayer;
    this.effects = new Group('Effects', 'ADBE Effect Parade', []);
    for (const e of spec.effects || []) {
      const params = (e.params || []).map((v, i) => {
        const p = new Property('param ' + (i + 1), 'param ' + (i + 1), v && typeof v === 'object' ? v.value : v);
        if (v && typeof v === 'object' && v.keyed) p.keys.push({ t: 0, v: p.value });
        if (v && typeof v === 'object' && v.expression) p.expression = v.expression;
        return p;
      });
      const g = new Group(e.name, e.matchName, params);
      g.owner = this.effects;
      this.effects.props.push(g);
    }
    this.transform = transformGroup(this.width, this.height);
  }
  get index() { return this.comp.layerList.indexOf(this) + 1; }
  property(k) {
    if (k === 'ADBE Effect Parade') return this.effects;
    if (k === 'ADBE Transform Group') return this.transform;
    return null;
  }
  copyToComp(comp) {
    const copy = new Layer({ name: this.name, width: this.width, height: this.height, source: this.source }, comp);
    copy.threeDLayer = this.threeDLayer;
    copy.parent = this.parent;
    copy.locked = this.locked;
    for (const g of this.effects.props) {
      const ng = new Group(g.name, g.matchName, g.props.map((p) => {
        const q = new Property(p.name, p.matchName, p.value);
        q.keys = p.keys.slice();
        q.expression = p.expression;
        return q;
      }));
      ng.owner = copy.effects;
      copy.effects.props.push(ng);
    }
    comp.layerList.unshift(copy);
  }
  remove() {
    if (this.locked) throw new Error('layer is locked: ' + this.name);
    const i = this.comp.layerList.indexOf(this);
    if (i >= 0) this.comp.layerList.splice(i, 1);
  }
}

class CompItem {
  constructor(project, name, w, h, pa, dur, fps) {
    if (!(w >= 4 && w <= 30000 && h >= 4 && h <= 30000)) throw new Error('bad comp size ' + w + 'x' + h);
    this.project = project;
    this.name = name;
    this.width = w;
    this.height = h;
    this.pixelAspect = pa;
    this.duration = dur;
    this.frameRate = fps;
    this.layerList = [];
    this.parentFolder = null;
    this.displayStartTime = 0;
    this.comment = '';
    this.motionBlur = true;
    const self = this;
    this.layers = {
      add(item) {
        const l = new Layer({ name: item.name, width: item.width, height: item.height, source: item }, self);
        self.layerList.unshift(l);
        return l;
      },
      addNull(duration) {
        const l = new Layer({ name: 'Null ' + (self.layerList.length + 1), width: 100, height: 100, source: null,
                              nullLayer: true }, self);
        l.duration = duration;
        self.layerList.unshift(l);
        return l;
      },
    };
  }
  get numLayers() { return this.layerList.length; }
  layer(i) {
    if (typeof i === 'string') return this.layerList.find((l) => l.name === i) || null;
    if (i < 1 || i > this.layerList.length) throw new Error('no layer ' + i + ' in ' + this.name);
    return this.layerList[i - 1];
  }
  openInViewer() { this.project.viewer = this.name; }
  remove() { this.project.removeItem(this); }
}

class FolderItem {
  constructor(project, name) { this.project = project; this.name = name; }
  remove() { this.project.removeItem(this); }
}

function buildProject(scene) {
  const project = {
    list: [],
    viewer: null,
    failAddComp: scene.failAddComp || null,
    get numItems() { return this.list.length; },
    item(i) { return this.list[i - 1]; },
    removeItem(it) { const i = this.list.indexOf(it); if (i >= 0) this.list.splice(i, 1); },
  };
  project.items = {
    addComp(name, w, h, pa, dur, fps) {
      if (project.failAddComp && name === project.failAddComp) throw new Error('out of memory (test)');
      const c = new CompItem(project, name, w, h, pa, dur, fps);
      project.list.push(c);
      return c;
    },
    addFolder(name) {
      const f = new FolderItem(project, name);
      project.list.push(f);
      return f;
    },
  };
  for (const cs of scene.comps || []) {
    const c = new CompItem(project, cs.name, cs.width || 1920, cs.height || 1080, 1, 10, 24);
    for (const ls of cs.layers || []) c.layerList.push(new Layer(ls, c));
    project.list.push(c);
  }
  return project;
}

function describe(project, undo) {
  const items = project.list.map((it) => {
    if (!(it instanceof CompItem)) return { folder: it.name };
    return {
      comp: it.name, width: it.width, height: it.height, comment: it.comment,
      folder: it.parentFolder ? it.parentFolder.name : null,
      layers: it.layerList.map((l) => ({
        name: l.name, index: l.index, parent: l.parent ? l.parent.name : null, threeD: l.threeDLayer,
        enabled: l.enabled, shy: l.shy, locked: l.locked,
        source: l.source && l.source.name !== undefined ? l.source.name : null,
        effects: l.effects.props.map((g) => ({ name: g.name, enabled: g.enabled,
                                               values: g.props.map((p) => p.value) })),
        transform: Object.fromEntries(l.transform.props.map((p) => [p.matchName, { value: p.value,
                                                                                 expression: p.expression }])),
      })),
    };
  });
  return { items, viewer: project.viewer, undo_depth: undo.depth, undo_groups: undo.names };
}

function runScript(scene, text) {
  const project = buildProject(scene);
  const undo = { depth: 0, names: [] };
  const app = {
    project,
    beginUndoGroup(name) { undo.depth += 1; undo.names.push(name); },
    endUndoGroup() { undo.depth -= 1; },
  };
  const sandbox = { app, CompItem, FolderItem, BlendingMode: { NORMAL: 0 } };
  let result;
  try {
    result = vm.runInNewContext(text, sandbox, { timeout: 5000 });
  } catch (e) {
    result = 'THREW:' + e.message;
  }
  return Object.assign({ result }, describe(project, undo));
}

// Expression evaluation: thisComp is the scene's first comp; an effect is
// found by its name (as the host does) and its parameters by label.
function evalExpression(scene, text) {
  const project = buildProject(scene);
  const comp = project.list.find((it) => it instanceof CompItem);
  const specs = {};
  for (const cs of scene.comps || []) for (const ls of cs.layers || []) specs[ls.name] = ls;
  const thisComp = {
    layer(name) {
      const l = comp.layer(name);
      if (!l) throw new Error('no layer named ' + name);
      const spec = specs[name];
      return {
        width: l.width, height: l.height,
        effect(fx) {
          const e = (spec.effects || []).find((x) => x.name === fx || x.matchName === fx);
          if (!e) throw new Error('no effect named ' + fx);
          return (label) => {
            if (!(label in (e.labels || {}))) throw new Error('no parameter ' + label);
            return e.labels[label];
          };
        },
      };
    },
  };
  let result;
  try {
    result = vm.runInNewContext(text, { thisComp, Math }, { timeout: 5000 });
  } catch (e) {
    result = 'THREW:' + e.message;
  }
  return { result };
}

const [mode, scenePath, textPath] = process.argv.slice(2);
const scene = JSON.parse(fs.readFileSync(scenePath, 'utf8'));
const text = fs.readFileSync(textPath, 'utf8');
const out = mode === 'expr' ? evalExpression(scene, text) : runScript(scene, text);
process.stdout.write(JSON.stringify(out) + '\n');
