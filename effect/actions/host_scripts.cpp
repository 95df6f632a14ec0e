/*
 * Builds the expressions and scripts, as JavaScript text, that the host later evaluates; nothing
 * here runs them. Small builders produce the effect lookup and the percent-to-pixel position, and
 * the larger functions combine these. In the precomp script whole expressions are embedded as
 * string literals, so names inside them are escaped twice, once for each level of parsing. Both
 * scripts are a function called on the spot whose result is a string starting with "OK:" or
 * "ERR:". The functions share no state.
 */
#include "effect/actions/host_scripts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kx2 {

std::string js_string_literal(const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (size_t i = 0; i < text.size(); ++i) {
        // The unsigned type matters: as a signed char, UTF-8 bytes from 0x80 up would be negative
        // and fall into the control-character branch.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\\' || c == '"') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            // U+2028 and U+2029 are the UTF-8 bytes E2 80 A8 and E2 80 A9. Skipping two here plus
            // the loop's own step consumes all three, and the i + 2 test above keeps the lookahead
            // inside the text.
            out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

std::string half_paint_js_string(const std::string& text) { return js_string_literal(text); }

std::string effect_ref_expression(const std::string& layer_name, const std::string& effect_name) {
    return "thisComp.layer(" + js_string_literal(layer_name) + ").effect(" + js_string_literal(effect_name) + ")";
}

namespace {

// The effect's point is read in percent of the layer and scaled to its pixels: 25 on a layer 1920
// wide gives 480. tail is placed inside the closing bracket, so ", 0" adds a third coordinate and
// "" leaves two. The layer is found through thisComp, so the text works in whichever comp holds a
// layer of that name with the effect.
std::string point_expression(const std::string& layer_name, const std::string& effect_name,
                             const std::string& label, const char* tail) {
    return "var L=thisComp.layer(" + js_string_literal(layer_name) + "); var e=L.effect(" +
           js_string_literal(effect_name) + "); var p=e(" + js_string_literal(label) +
           "); [p[0]/100*L.width, p[1]/100*L.height" + tail + "]";
}

}  // namespace

std::vector<std::pair<std::string, std::string>> head_null_expressions(const std::string& layer_name,
                                                                       const std::string& effect_name) {
    const std::string fx = effect_ref_expression(layer_name, effect_name);
    return {
        {"position", point_expression(layer_name, effect_name, "Head Position", ", 0")},
        {"rotateX", "-1*" + fx + "(\"Pitch\")"},
        {"rotateY", fx + "(\"Yaw\")"},
        {"rotateZ", fx + "(\"Roll\")"},
        {"scale", "var s=" + fx + "(\"Scale\"); var pct=s/5; [pct, pct, pct]"},
    };
}

std::string face_null_expression(const std::string& layer_name, const std::string& effect_name,
                                 const std::string& label) {
    return point_expression(layer_name, effect_name, label, "");
}

// Returns an even side from 16 to 8192. Padding of 25 percent on an extent of 400 gives 500, and
// an extent of 333 without padding gives 334. Negative or NaN padding counts as 0.
int stabilized_precomp_side(float extent, double padding_percent) {
    const float p = static_cast<float>(padding_percent > 0.0 ? padding_percent : 0.0);
    const float v = (p / 100.f + 1.f) * extent;
    // The cap at 1e9 keeps lround within a 32-bit long. An infinite or NaN size takes the upper
    // limit.
    long S = std::isfinite(v) ? std::lround(std::min(v, 1e9f)) : 8192;
    if (S < 17) S = 16;
    if (S > 8192) S = 8192;
    // Rounding up cannot pass the limit, because 8192 is itself even.
    if (S % 2 != 0) ++S;
    return static_cast<int>(S);
}

std::string stabilized_precomp_script(const StabPrecompScript& in) {
    // 64 bytes hold any finite float in this format: at most a sign, 39 digits, the point, six
    // decimals and the terminator, 48 in all.
    char m[64];
    std::snprintf(m, sizeof m, "%f", static_cast<double>(in.max_measure));
    const std::string fx = effect_ref_expression(in.layer_name, in.effect_name);
    const std::string position = point_expression(in.layer_name, in.effect_name, "Head Position", "");
    // Unless ortho is set, the Scale control is inverted so that s is in the same measure as
    // max_measure. The floor of 1e-6 keeps both the inversion and the division by s away from
    // zero.
    const std::string scale_base =
        "var s=" + fx + "(\"Scale\"); s=Math.max(s,1e-6); " + std::string(in.ortho ? "" : "s=1/s; ");
    // The two scales undo each other. With a maximum of 0.5 and s at 0.25, the inner null is
    // scaled to 200 percent and the outer one to 50. At s = 0.5 both are 100.
    const std::string stab_scale = scale_base + "var k=" + m + "/s*100; [k,k]";
    const std::string inverse_scale = scale_base + "var k=s/" + m + "*100; [k,k]";
    // This is looked up by name from the main comp, so the two suffixes must stay the same as in
    // PRECOMP_NAME and INNER_NULL_NAME below.
    const std::string ctrl_anchor = "comp(" + js_string_literal(in.layer_name + " Stab") + ").layer(" +
                                    js_string_literal(in.layer_name + " Stab Ctrl") + ").transform.position";
    std::string s = "(function(){\n";
    s += "var COMP_NAME=" + js_string_literal(in.comp_name) + ";\n";
    s += "var LAYER_NAME=" + js_string_literal(in.layer_name) + ";\n";
    s += "var LAYER_IDX=" + std::to_string(in.layer_index) + ";\n";
    s += "var FX=" + js_string_literal(in.effect_name) + ";\n";
    s += "var S=" + std::to_string(in.side) + ";\n";
    s += "var PRECOMP_NAME=" + js_string_literal(in.layer_name + " Stab") + ";\n";
    s += "var NULL_NAME=" + js_string_literal(in.layer_name + " Stab Null") + ";\n";
    s += "var INNER_NULL_NAME=" + js_string_literal(in.layer_name + " Stab Ctrl") + ";\n";
    // One position text serves two nulls: as the anchor point of the inner null and the position
    // of the outer one. It resolves inside the precomp because the copied layer is given
    // LAYER_NAME there.
    s += "var EXPR_POSITION=" + js_string_literal(position) + ";\n";
    s += "var EXPR_COUNTER_ROLL=" + js_string_literal("-" + fx + "(\"Roll\")") + ";\n";
    s += "var EXPR_ROLL=" + js_string_literal(fx + "(\"Roll\")") + ";\n";
    s += "var EXPR_STAB_SCALE=" + js_string_literal(stab_scale) + ";\n";
    s += "var EXPR_INVERSE_SCALE=" + js_string_literal(inverse_scale) + ";\n";
    s += "var EXPR_CTRL_ANCHOR=" + js_string_literal(ctrl_anchor) + ";\n";
    // findTarget needs the layer name and the effect to match, then scores 2 for the comp name and
    // 1 for the index, so a layer that moved within the named comp beats one at the same index
    // elsewhere; a tie keeps the first found. The inner null pins the head to the centre of the
    // precomp, counter-rolled and scaled, and the outer null puts it back in place. Transforms are
    // set after parenting, because assigning a parent makes After Effects rewrite them to keep the
    // layer where it was.
    s += R"JS(function hasFx(lyr){
  try{
    var fxs=lyr.property("ADBE Effect Parade");
    if(!fxs) return false;
    for(var i=1;i<=fxs.numProperties;i++){ if(fxs.property(i).name===FX) return true; }
  }catch(e){}
  return false;
}
function findTarget(){
  var best=null, bestScore=-1;
  for(var i=1;i<=app.project.numItems;i++){
    var it=app.project.item(i);
    if(!(it instanceof CompItem)) continue;
    for(var j=1;j<=it.numLayers;j++){
      var lyr=it.layer(j);
      if(lyr.name!==LAYER_NAME || !hasFx(lyr)) continue;
      var score=0;
      if(it.name===COMP_NAME) score+=2;
      if(lyr.index===LAYER_IDX) score+=1;
      if(score>bestScore){ best={comp:it, layer:lyr}; bestScore=score; }
    }
  }
  return best;
}
var target=findTarget();
if(!target) return "ERR:could not locate the tracked layer";
var mainComp=target.comp, src=target.layer;
app.beginUndoGroup("Kadrix 2: Stabilized Precomp");
try{
  var pre=app.project.items.addComp(PRECOMP_NAME,S,S,mainComp.pixelAspect,mainComp.duration,mainComp.frameRate);
  src.copyToComp(pre);
  var copy=pre.layer(1);
  copy.name=LAYER_NAME;
  try{ copy.threeDLayer=false; }catch(e1){}
  try{ copy.parent=null; }catch(e2){}
  var ctrl=pre.layers.addNull(pre.duration);
  ctrl.name=INNER_NULL_NAME;
  var ct=ctrl.property("ADBE Transform Group");
  ct.property("ADBE Anchor Point").expression=EXPR_POSITION;
  ct.property("ADBE Position").setValue([S/2,S/2]);
  ct.property("ADBE Rotate Z").expression=EXPR_COUNTER_ROLL;
  ct.property("ADBE Scale").expression=EXPR_STAB_SCALE;
  copy.parent=ctrl;
  var cpt=copy.property("ADBE Transform Group");
  cpt.property("ADBE Anchor Point").setValue([0,0]);
  cpt.property("ADBE Position").setValue([0,0]);
  cpt.property("ADBE Rotate Z").setValue(0);
  cpt.property("ADBE Scale").setValue([100,100]);
  var preLayer=mainComp.layers.add(pre);
  var inv=mainComp.layers.addNull(mainComp.duration);
  inv.name=NULL_NAME;
  var it2=inv.property("ADBE Transform Group");
  it2.property("ADBE Anchor Point").setValue([0,0]);
  it2.property("ADBE Position").expression=EXPR_POSITION;
  it2.property("ADBE Rotate Z").expression=EXPR_ROLL;
  it2.property("ADBE Scale").expression=EXPR_INVERSE_SCALE;
  preLayer.parent=inv;
  var pt=preLayer.property("ADBE Transform Group");
  pt.property("ADBE Anchor Point").expression=EXPR_CTRL_ANCHOR;
  pt.property("ADBE Position").setValue([0,0]);
  pt.property("ADBE Scale").setValue([100,100]);
  pt.property("ADBE Rotate Z").setValue(0);
  app.endUndoGroup();
  return "OK:"+pre.name;
}catch(err){
  app.endUndoGroup();
  return "ERR:"+err.toString();
}
})();)JS";
    return s;
}

// mode, work, clean, managed, blend and res are property indexes of the effect's controls, not
// values for them: the script passes each to ctl() to reach the control. layer_index is 1-based,
// as the host counts layers.
std::string half_paint_setup_script(const std::string& comp_name, const std::string& layer_name, int layer_index,
                                    int mode, int work, int clean, int managed, int blend, int res,
                                    const std::string& effect_match_name) {
    // The enclosing function is what allows the script to return early with a message.
    std::string s = "(function(){\n";
    s += "var compName=" + half_paint_js_string(comp_name) + ",layerName=" + half_paint_js_string(layer_name) +
         ",layerIndex=" + std::to_string(layer_index) + ",MODE=" + std::to_string(mode) +
         ",WORK=" + std::to_string(work) + ",CLEAN=" + std::to_string(clean) +
         ",MANAGED=" + std::to_string(managed) + ",BLEND=" + std::to_string(blend) +
         ",RES=" + std::to_string(res) + ";\n";
    // The effect is matched by match name, which stays the same when a user renames the effect on
    // the layer. The script stops unless exactly one such effect is present.
    s += "var FX_MATCH=" + half_paint_js_string(effect_match_name) + ";\n";
    // Checks come first, and a layer already managed only has its paint comp opened. Sizes are
    // halved upwards: a width of 1921 gives 961, and the copy is scaled by 100*961/1921 to fill
    // it. Effects below ours are removed from the last one back so that indexes stay valid. Layer
    // indexes are stored only after both layers are added, since each insertion shifts those
    // beneath. On an error the controls are restored first, then layers and items are removed in
    // reverse order, the folder last; the clean layer has to be unlocked before removal.
    s += R"JS(var mainComp=null, target=null, matches=0;
for(var i=1;i<=app.project.numItems;i++){
  var it=app.project.item(i);
  if(!(it instanceof CompItem) || it.name!==compName || it.numLayers<layerIndex) continue;
  if(it.layer(layerIndex).name!==layerName) continue;
  matches++;
  if(matches>1) return "ERR:Ambiguous comp name; give the comp a unique name first.";
  mainComp=it; target=it.layer(layerIndex);
}
if(!target || !target.source) return "ERR:Cannot find the tracked footage layer.";
var fxIndex=0;
var parade=target.property("ADBE Effect Parade");
for(var e=1;e<=parade.numProperties;e++){
  if(parade.property(e).matchName===FX_MATCH){
    if(fxIndex>0) return "ERR:Setup requires one Kadrix2 effect on this layer.";
    fxIndex=e;
  }
}
if(fxIndex===0) return "ERR:Cannot find Kadrix2 on the tracked layer.";
function fx(){ return target.property("ADBE Effect Parade").property(fxIndex); }
function ctl(i){ return fx().property(i); }
if(ctl(MANAGED).value){
  var wl=ctl(WORK).value;
  if(wl>0 && wl<=mainComp.numLayers){
    var pl=mainComp.layer(wl);
    if(pl.source && (pl.source instanceof CompItem)){ pl.source.openInViewer(); return "OK:Opened existing paint comp."; }
  }
  return "ERR:The managed paint layer is missing. Undo its deletion first.";
}
if(target.threeDLayer || target.parent || target.hasTrackMatte)
  return "ERR:Setup requires an unparented 2D tracked layer without a track matte.";
var SETUP=[MODE,WORK,CLEAN,MANAGED,BLEND];
var before=[];
for(var k=0;k<SETUP.length;k++){
  var c=ctl(SETUP[k]);
  if(c.numKeys>0 || (c.canSetExpression && c.expressionEnabled)) return "ERR:Setup controls must not be animated.";
  before.push(c.value);
}
function setConst(prop,v){
  if(prop.canSetExpression) prop.expression="";
  while(prop.numKeys>0) prop.removeKey(prop.numKeys);
  prop.setValue(v);
}
var created=[], added=[], restore=false;
app.beginUndoGroup("Kadrix 2: Half-size Paint Comp");
try{
  var W=target.width, H=target.height;
  var w=Math.max(1,Math.ceil(W/2)), h=Math.max(1,Math.ceil(H/2));
  var folder=app.project.items.addFolder(layerName+" - Kadrix Paint");
  created.push(folder);
  var srcComp=app.project.items.addComp(layerName+" - Paint Source",w,h,target.source.pixelAspect,mainComp.duration,mainComp.frameRate);
  created.push(srcComp);
  srcComp.parentFolder=folder;
  srcComp.displayStartTime=mainComp.displayStartTime;
  srcComp.comment="Kadrix2 managed shared clean source. Make retouch edits in the Paint comp.";
  target.copyToComp(srcComp);
  var cp=srcComp.layer(1);
  cp.locked=false; cp.enabled=true; cp.solo=false; cp.guideLayer=false; cp.blendingMode=BlendingMode.NORMAL;
  var cpar=cp.property("ADBE Effect Parade");
  for(var r=cpar.numProperties;r>fxIndex;r--) cpar.property(r).remove();
  var cfx=cpar.property(fxIndex);
  cfx.enabled=true;
  setConst(cfx.property(MODE),2);
  setConst(cfx.property(WORK),0);
  setConst(cfx.property(CLEAN),0);
  setConst(cfx.property(MANAGED),0);
  setConst(cfx.property(RES),2);
  var tr=cp.property("ADBE Transform Group");
  var pos=tr.property("ADBE Position");
  if(pos.dimensionsSeparated) pos.dimensionsSeparated=false;
  setConst(tr.property("ADBE Anchor Point"),[W/2,H/2]);
  setConst(pos,[w/2,h/2]);
  setConst(tr.property("ADBE Scale"),[100*w/W,100*h/H]);
  setConst(tr.property("ADBE Rotate Z"),0);
  setConst(tr.property("ADBE Opacity"),100);
  cp.motionBlur=false;
  srcComp.motionBlur=false;
  var paintComp=app.project.items.addComp(layerName+" - Paint",w,h,srcComp.pixelAspect,mainComp.duration,mainComp.frameRate);
  created.push(paintComp);
  paintComp.parentFolder=folder;
  paintComp.displayStartTime=mainComp.displayStartTime;
  paintComp.comment="Paint and add retouch effects here. Kadrix2 handles the clean reference automatically.";
  var here=paintComp.layers.add(srcComp);
  here.name="Paint Here";
  var cleanLayer=mainComp.layers.add(srcComp);
  added.push(cleanLayer);
  cleanLayer.name="Kadrix2 Clean (managed)";
  var paintLayer=mainComp.layers.add(paintComp);
  added.push(paintLayer);
  paintLayer.name="Kadrix2 Paint";
  cleanLayer.enabled=false; cleanLayer.shy=true; cleanLayer.locked=true;
  paintLayer.enabled=false; paintLayer.shy=true;
  before=[];
  for(var b=0;b<SETUP.length;b++) before.push(ctl(SETUP[b]).value);
  restore=true;
  ctl(WORK).setValue(paintLayer.index);
  ctl(CLEAN).setValue(cleanLayer.index);
  ctl(BLEND).setValue(1);
  ctl(MANAGED).setValue(1);
  ctl(MODE).setValue(3);
  paintComp.openInViewer();
  app.endUndoGroup();
  return "OK:"+paintComp.name+" ("+w+"x"+h+"), clean reference connected.";
}catch(err){
  if(restore){ for(var q=0;q<SETUP.length;q++){ try{ ctl(SETUP[q]).setValue(before[q]); }catch(e1){} } }
  for(var a=added.length-1;a>=0;a--){ try{ added[a].locked=false; added[a].remove(); }catch(e2){} }
  for(var d=created.length-1;d>=0;d--){ try{ created[d].remove(); }catch(e3){} }
  app.endUndoGroup();
  return "ERR:"+err.toString();
}
})();)JS";
    return s;
}

}  // namespace kx2
