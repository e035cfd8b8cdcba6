/*
 * Builds the HTML of the share pages and either returns it as a string or streams it to an HTTP
 * response. renderPage and writePage both run build over a Page, which looks up texts and gathers
 * output; only writePage gives it a sink, so that finished pieces leave early. build picks a body
 * function by page name and, for the download and upload pages, adds a script after a data object
 * D. The scripts find elements by id, class and data attribute, so markup and script must change
 * together. FolderRows keeps a listing compact: add the entries, sort them, then have row expand
 * them one by one.
 */
#include "internal/gateway/sharepage/render.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "core/json/value.h"
#include "core/text/ascii.h"
#include "internal/gateway/sharepage/texts.h"

namespace pelmora::gateway::sharepage {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// The characters RFC 3986 calls unreserved, which may stand in a URL as they are. Explicit ranges
// keep the test independent of the locale, so bytes above 127 always fail it and get encoded.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Works byte by byte, so a UTF-8 character of two bytes becomes two escapes: "a é" gives
// "a%20%C3%A9". keepSlash decides whether '/' stays a separator or turns into %2F.
std::string percentEncode(std::string_view s, bool keepSlash) {
  std::string out;
  out.reserve(s.size());
  // The loop variable must be unsigned: with a signed char, a byte such as 0xC3 would be negative
  // and the shift below would index outside kHex.
  for (unsigned char c : s) {
    if (unreserved(c) || (keepSlash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High four bits first, then the low four: 0x2F gives '2' and 'F'.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The style sheet of every page: a light and a dark palette, one centred
// card.
constexpr std::string_view kStyle = R"CSS(:root{--bg:#f4f5f7;--card:#fff;--fg:#1d2330;--muted:#687082;--line:#e2e5ea;--accent:#2457c5;--accent-fg:#fff;--warn:#b3261e;--row:#f8f9fb}
@media (prefers-color-scheme:dark){:root{--bg:#14171c;--card:#1e232b;--fg:#e6e9ef;--muted:#9aa3b2;--line:#2f3540;--accent:#6d9cff;--accent-fg:#0d1117;--warn:#ff8a80;--row:#232932}}
*{box-sizing:border-box}body{margin:0;background:var(--bg);color:var(--fg);font:15px/1.5 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif}
.card{max-width:640px;margin:48px auto;padding:28px 32px;background:var(--card);border:1px solid var(--line);border-radius:12px}
.card.wide{max-width:980px}h1{font-size:1.35em;margin:0 0 8px}h2{font-size:1.1em;margin:24px 0 8px}
.muted{color:var(--muted)}.warn{color:var(--warn)}a{color:var(--accent)}
.btn,button{display:inline-block;padding:8px 16px;border:0;border-radius:8px;background:var(--accent);color:var(--accent-fg);font:inherit;text-decoration:none;cursor:pointer}
button:disabled{opacity:.5;cursor:default}.btn.sec,button.sec{background:var(--row);color:var(--fg);border:1px solid var(--line)}
input[type=password],input[type=search]{width:100%;padding:8px 10px;border:1px solid var(--line);border-radius:8px;background:var(--card);color:var(--fg);font:inherit}
form.gate{display:flex;gap:8px;margin-top:16px}.bar{display:flex;gap:8px;align-items:center;margin:16px 0;flex-wrap:wrap}.bar input{flex:1;min-width:160px}
table{width:100%;border-collapse:collapse}th,td{padding:6px 8px;border-bottom:1px solid var(--line);text-align:left;vertical-align:middle}
th.sort{cursor:pointer;user-select:none}td.num,th.num{text-align:right;white-space:nowrap}tr:hover td{background:var(--row)}
.zone{margin:16px 0;padding:32px;border:2px dashed var(--line);border-radius:12px;text-align:center;cursor:pointer}.zone.over{border-color:var(--accent)}
.queue{margin:12px 0;padding:12px;border:1px solid var(--line);border-radius:8px}.queue ul{list-style:none;margin:8px 0 0;padding:0}.queue li{display:flex;gap:8px;align-items:center;padding:4px 0}
.queue li span.n{flex:1;overflow-wrap:anywhere}progress{width:100%}.hidden{display:none}
td{overflow-wrap:anywhere}td.num,td:last-child{overflow-wrap:normal}
@media (max-width:640px){.card,.card.wide{margin:0;padding:16px 12px;border-width:0 0 1px;border-radius:0}th,td{padding:6px 4px}})CSS";

// The download page's script: the tab's download count, the filter, the
// selection and its zip post, the column sort.
constexpr std::string_view kDownloadScript = R"JS((function(){
var key="pelmora-dl:"+D.token,count=0;
try{count=parseInt(sessionStorage.getItem(key)||"0",10)||0}catch(e){}
function show(){document.querySelectorAll(".dlcount").forEach(function(el){el.textContent=String(count)})}
function bump(){count++;try{sessionStorage.setItem(key,String(count))}catch(e){}show()}
show();
document.querySelectorAll("a.dl").forEach(function(a){a.addEventListener("click",bump)});
var table=document.getElementById("items");if(!table)return;
var body=table.tBodies[0],all=document.getElementById("all"),selBtn=document.getElementById("dlsel"),
selN=document.getElementById("seln"),filter=document.getElementById("filter"),nomatch=document.getElementById("nomatch"),
zipForm=document.getElementById("zipform");
function rows(){return Array.prototype.slice.call(body.rows)}
function shown(){return rows().filter(function(r){return !r.hidden})}
function sync(){var s=shown(),n=0,c=0;rows().forEach(function(r){if(r.querySelector("input").checked)n++});
s.forEach(function(r){if(r.querySelector("input").checked)c++});
all.checked=s.length>0&&c===s.length;selN.textContent="("+n+")";selBtn.disabled=n===0}
body.addEventListener("change",sync);
all.addEventListener("change",function(){shown().forEach(function(r){r.querySelector("input").checked=all.checked});sync()});
filter.addEventListener("input",function(){var q=filter.value.toLowerCase(),left=0;
rows().forEach(function(r){var hit=r.dataset.name.toLowerCase().indexOf(q)>=0;r.hidden=!hit;
if(!hit)r.querySelector("input").checked=false;else left++});nomatch.classList.toggle("hidden",left>0);sync()});
selBtn.addEventListener("click",function(){while(zipForm.firstChild)zipForm.removeChild(zipForm.firstChild);
rows().forEach(function(r){var b=r.querySelector("input");if(b.checked){var f=document.createElement("input");
f.type="hidden";f.name="f";f.value=b.value;zipForm.appendChild(f)}});bump();zipForm.submit()});
var coll=new Intl.Collator(undefined,{numeric:true,sensitivity:"base"}),order={col:"",dir:1};
function cmp(col){return function(a,b){var da=a.dataset.dir==="1",db=b.dataset.dir==="1";if(da!==db)return da?-1:1;
var r=col==="name"?coll.compare(a.dataset.name,b.dataset.name):Number(a.dataset[col])-Number(b.dataset[col]);return r*order.dir}}
document.querySelectorAll("th.sort").forEach(function(th){th.addEventListener("click",function(){var col=th.dataset.col;
order.dir=order.col===col?-order.dir:1;order.col=col;rows().sort(cmp(col)).forEach(function(r){body.appendChild(r)})})});
sync();
})();)JS";

// The upload page's script: the queue, one POST per file, the tab's
// history.
constexpr std::string_view kUploadScript = R"JS((function(){
var key="pelmora-up:"+D.token,hist=[],queue=[],sending=false;
try{hist=JSON.parse(sessionStorage.getItem(key)||"[]");if(!Array.isArray(hist))hist=[]}catch(e){hist=[]}
var zone=document.getElementById("zone"),pick=document.getElementById("pick"),qbox=document.getElementById("queue"),
qlist=document.getElementById("qlist"),qn=document.getElementById("qn"),msg=document.getElementById("msg"),
bar=document.getElementById("bar"),hbody=document.getElementById("hist"),hcount=document.getElementById("hcount"),
none=document.getElementById("noup");
function size(n){var u=["B","KB","MB","GB","TB"],i=0;while(n>=1024&&i<u.length-1){n/=1024;i++}
if(i===0)return Math.round(n)+" B";return(n<10?n.toFixed(1):String(Math.round(n)))+" "+u[i]}
function save(){try{sessionStorage.setItem(key,JSON.stringify(hist.slice(-200)))}catch(e){}}
function errText(c){return D.E[c]||D.E.failed}
function drawHist(){while(hbody.firstChild)hbody.removeChild(hbody.firstChild);var ok=0,tot=0;
hist.slice().reverse().forEach(function(h){var tr=document.createElement("tr");
[h.name,size(h.size),h.time,h.error?errText(h.error):"\u2713 "+D.T.ok].forEach(function(v,i){var td=document.createElement("td");
td.textContent=v;if(i===1)td.className="num";tr.appendChild(td)});hbody.appendChild(tr);if(!h.error){ok++;tot+=h.size}});
hcount.textContent=ok+" "+D.T.files+" \u00b7 "+size(tot);none.classList.toggle("hidden",hist.length>0)}
function drawQueue(){while(qlist.firstChild)qlist.removeChild(qlist.firstChild);
queue.forEach(function(f,i){var li=document.createElement("li"),n=document.createElement("span");n.className="n";
n.textContent=f.name;li.appendChild(n);var s=document.createElement("span");s.className="muted";s.textContent=size(f.size);li.appendChild(s);
if(D.maxFileMB>0&&f.size>D.maxFileMB*1048576){var w=document.createElement("span");w.className="warn";w.textContent="\u26a0 "+D.T.too_big;li.appendChild(w)}
var b=document.createElement("button");b.type="button";b.className="sec";b.textContent="\u2715";b.title=D.T.remove;b.disabled=sending;
b.addEventListener("click",function(){if(!sending){queue.splice(i,1);drawQueue()}});li.appendChild(b);qlist.appendChild(li)});
qn.textContent=String(queue.length);qbox.classList.toggle("hidden",queue.length===0)}
function add(files){for(var i=0;i<files.length;i++)queue.push(files[i]);drawQueue()}
function now(){var d=new Date();function p(n){return(n<10?"0":"")+n}return p(d.getHours())+":"+p(d.getMinutes())+":"+p(d.getSeconds())}
function sendOne(f,done){var x=new XMLHttpRequest(),fd=new FormData();fd.append("files",f,f.name);
x.open("POST","/s/"+encodeURIComponent(D.token)+"/put");x.setRequestHeader("X-Requested-With","pelmora-share");
x.upload.onprogress=function(e){if(e.lengthComputable){bar.max=e.total;bar.value=e.loaded}};
x.onload=function(){var err="failed";try{var j=JSON.parse(x.responseText);var r=j.files&&j.files[0];
if(r&&r.error)err=r.error;else if(j.success===true)err=""}catch(e){}done(err)};x.onerror=function(){done("failed")};x.send(fd)}
function next(){if(queue.length===0){sending=false;bar.classList.add("hidden");msg.textContent="";drawQueue();return}
var f=queue[0];bar.classList.remove("hidden");bar.value=0;sendOne(f,function(err){hist.push({name:f.name,size:f.size,time:now(),error:err});
save();drawHist();queue.shift();drawQueue();next()})}
zone.addEventListener("click",function(){pick.click()});
zone.addEventListener("keydown",function(e){if(e.key==="Enter"||e.key===" "){e.preventDefault();pick.click()}});
pick.addEventListener("change",function(){add(pick.files);pick.value=""});
zone.addEventListener("dragover",function(e){e.preventDefault();zone.classList.add("over")});
zone.addEventListener("dragleave",function(){zone.classList.remove("over")});
zone.addEventListener("drop",function(e){e.preventDefault();zone.classList.remove("over");if(e.dataTransfer)add(e.dataTransfer.files)});
document.addEventListener("dragover",function(e){e.preventDefault()});document.addEventListener("drop",function(e){e.preventDefault()});
document.getElementById("clear").addEventListener("click",function(){if(!sending){queue=[];drawQueue()}});
document.getElementById("send").addEventListener("click",function(){if(sending)return;if(queue.length===0){msg.textContent=D.T.none_selected;return}
sending=true;msg.textContent=D.T.uploading;drawQueue();next()});
drawQueue();drawHist();
})();)JS";

// The state of one page while it is made. The text table and the context are held by reference, so
// both must outlive the Page. The body functions write through add and never touch out directly,
// which lets the same code serve the string and the streaming case.
struct Page {
  const TextTable& t;
  const PageContext& ctx;
  std::string out;

  // Gives the raw text, not yet escaped. An unknown key yields an empty string, which is static so
  // that the returned reference stays valid. Use T for markup and scriptString for script data.
  const std::string& text(std::string_view key) const {
    static const std::string none;
    auto it = t.find(key);
    return it == t.end() ? none : it->second;
  }
  // The text of key, escaped for the page.
  std::string T(std::string_view key) const { return htmlText(text(key)); }
  // "/s/<token>" with the token encoded for the path and the page.
  std::string base() const { return "/s/" + htmlText(pathSegment(ctx.token)); }
  // Without a sink the text just piles up in out, which renderPage hands back at the end. With
  // one, out is emptied whenever it reaches kPiece, so a long listing does not have to fit in
  // memory as HTML.
  void add(std::string_view s) {
    out += s;
    if (sink && out.size() >= kPiece) drain();
  }
  // What is made goes to the sink (once a write failed, nowhere).
  void drain() {
    // A true error code sets failed, and later calls then skip the write. The buffer is cleared in
    // either case, so a broken connection does not make it grow.
    if (sink && !failed && !out.empty()) failed = static_cast<bool>(sink->writeString(out).ec);
    out.clear();
  }

  // A threshold in bytes, not an upper limit: add tests it after appending, so a piece can be
  // longer by what the last add brought.
  static constexpr size_t kPiece = 65536;
  // Set when the page is written as it is made.
  http::ResponseWriter* sink = nullptr;
  // Never reset once set. The folder loop in downloadBody also reads it, to stop making rows that
  // nobody would receive.
  bool failed = false;
};

void unavailableBody(Page& p) {
  p.add("<h1>" + p.T("unavailable") + "</h1>\n<p class=\"muted\">" + p.T("unavailable_help") + "</p>\n");
}

void tooManyBody(Page& p) {
  p.add("<h1>" + p.T("toomany") + "</h1>\n<p class=\"muted\">" + p.T("toomany_help") + "</p>\n");
}

// A plain form post to the unlock path under the share's base. This page gets no script, so it has
// to work without one.
void passwordBody(Page& p, const PasswordData& d) {
  p.add("<h1>" + p.T("password") + "</h1>\n<p class=\"muted\">" + p.T("protected") + "</p>\n");
  if (d.wrong) p.add("<p class=\"warn\">" + p.T("wrong") + "</p>\n");
  p.add("<form class=\"gate\" method=\"post\" action=\"" + p.base() + "/unlock\">\n");
  p.add("<input type=\"password\" name=\"password\" autocomplete=\"off\" autofocus required aria-label=\"" +
        p.T("password") + "\">\n");
  p.add("<button type=\"submit\">" + p.T("unlock") + "</button>\n</form>\n");
}

// The 0 is only a start value. The download script overwrites every element of class dlcount with
// the count kept in the tab's session storage.
void sessionLine(Page& p) {
  p.add("<span class=\"muted\">" + p.T("session_downloads") + ": <span class=\"dlcount\">0</span></span>");
}

// Declared ahead because downloadBody calls it before its definition.
void itemRow(Page& p, const ItemRow& it);

// Has three shapes: one file with a single button, an empty folder, and a table with filter and
// selection. Only the last has the element with id items; the script returns early when it is
// missing, after it has set up the download count.
void downloadBody(Page& p, const DownloadData& d) {
  p.add("<h1>" + p.T("shared_with_you") + "</h1>\n");
  if (d.single) {
    p.add("<p><strong>" + htmlText(d.name) + "</strong> <span class=\"muted\">(" + htmlText(d.size) + ")</span></p>\n");
    // The class dl makes the script count a click on this link. No path is passed, since the share
    // is a single file.
    p.add("<p><a class=\"btn dl\" href=\"" + p.base() + "/get\">" + p.T("download") + "</a></p>\n<p>");
    sessionLine(p);
    p.add("</p>\n");
    return;
  }
  // The parent's path goes into the query with its slashes kept, so a parent "a b/c" gives
  // "?p=a%20b/c".
  if (d.hasParent)
    p.add("<p><a href=\"" + p.base() + "?p=" + htmlText(queryValue(d.parent)) + "\">&larr; " + p.T("up") + "</a></p>\n");
  p.add("<p>" + std::to_string(d.count) + " " + p.T("items") + " &middot; " + htmlText(d.total) + " &middot; ");
  sessionLine(p);
  p.add("</p>\n");
  // Rows can come from items, from folder or from both, so the page counts as empty only when both
  // are.
  if (d.items.empty() && d.folder.empty()) {
    p.add("<p class=\"muted\">" + p.T("empty") + "</p>\n");
    return;
  }
  p.add("<div class=\"bar\"><input type=\"search\" id=\"filter\" placeholder=\"" + p.T("search") + "\" aria-label=\"" +
        p.T("search") + "\">\n");
  // Starts disabled and is switched by the script's sync, which enables it while at least one row
  // is checked and writes the number into seln.
  p.add("<button type=\"button\" id=\"dlsel\" disabled>" + p.T("dl_selected") + " <span id=\"seln\">(0)</span></button>\n");
  if (d.zip) p.add("<a class=\"btn sec dl\" href=\"" + p.base() + "/zip\">" + p.T("download_all") + "</a>\n");
  // Left empty here. On a click the script first removes the fields of an earlier selection, then
  // adds one hidden field f for each checked row and submits. Without that removal, a second post
  // would repeat the first choice.
  p.add("</div>\n<form id=\"zipform\" class=\"hidden\" method=\"post\" action=\"" + p.base() + "/zip\"></form>\n");
  p.add("<table id=\"items\"><thead><tr><th><input type=\"checkbox\" id=\"all\" aria-label=\"" + p.T("select_all") +
        "\" title=\"" + p.T("select_all") + "\"></th>");
  // Each data-col names the data attribute of the rows that the script compares, so "bytes" here
  // must match data-bytes in itemRow. The script keeps directories ahead of files in both sort
  // directions.
  p.add("<th class=\"sort\" data-col=\"name\">" + p.T("name") + "</th><th class=\"sort num\" data-col=\"bytes\">" +
        p.T("size") + "</th><th class=\"sort\" data-col=\"mod\">" + p.T("modified") + "</th><th></th></tr></thead>\n<tbody>\n");
  for (const ItemRow& it : d.items) itemRow(p, it);
  // Each folder row is expanded just before it is written and dropped after, so the full strings
  // of a large listing never exist all at once. The test of failed ends the loop early when the
  // response can no longer be written.
  for (size_t i = 0; i < d.folder.size() && !p.failed; ++i) itemRow(p, d.folder.row(i));
  // Hidden until the filter leaves no row in view.
  p.add("</tbody></table>\n<p id=\"nomatch\" class=\"muted hidden\">" + p.T("no_match") + "</p>\n");
}

// Writes one table row. The data attributes carry the raw numbers for sorting, because shown sizes
// such as "1.5 KiB" and "900 B" cannot be compared as text.
void itemRow(Page& p, const ItemRow& it) {
  const std::string rel = htmlText(it.rel);
  p.add("<tr data-name=\"" + htmlText(it.name) + "\" data-bytes=\"" + std::to_string(it.bytes) + "\" data-mod=\"" +
        std::to_string(it.modUnix) + "\" data-dir=\"" + (it.dir ? "1" : "0") + "\">");
  // The value is escaped for HTML but not percent-encoded, since the browser encodes form fields
  // itself on submit. The links below need queryValue: "a b.txt" stays so here and becomes
  // "a%20b.txt" there.
  p.add("<td><input type=\"checkbox\" value=\"" + rel + "\" aria-label=\"" + htmlText(it.name) + "\"></td>");
  // A directory links back to this page with its own path and shows no size; a file links to the
  // get path and has the class dl, so that it is counted.
  if (it.dir) {
    p.add("<td>&#128193; <a href=\"" + p.base() + "?p=" + htmlText(queryValue(it.rel)) + "\">" + htmlText(it.name) +
          "</a></td><td class=\"num\"></td><td>" + htmlText(it.mod) + "</td><td></td>");
  } else {
    p.add("<td>" + htmlText(it.name) + "</td><td class=\"num\">" + htmlText(it.size) + "</td><td>" + htmlText(it.mod) +
          "</td><td><a class=\"dl\" href=\"" + p.base() + "/get?p=" + htmlText(queryValue(it.rel)) + "\">" +
          p.T("download") + "</a></td>");
  }
  p.add("</tr>\n");
}

// Writes the static frame that the upload script fills: the queue list, the progress bar and the
// history body start out empty or hidden. The ids used here are looked up by that script without a
// null check, so each of them must be present.
void uploadBody(Page& p, const UploadData& d) {
  p.add("<h1>" + p.T("upload_title") + "</h1>\n<p class=\"muted\">");
  // A limit of 0 leaves its sentence out. With 7 files left of 10 the line starts with "7 / 10".
  if (d.maxFiles > 0)
    p.add(std::to_string(d.left) + " / " + std::to_string(d.maxFiles) + " " + p.T("limit_files") + ". ");
  if (d.maxFileMB > 0) p.add(std::to_string(d.maxFileMB) + " " + p.T("limit_file_size") + ". ");
  if (d.maxTotalMB > 0) p.add(std::to_string(d.maxTotalMB) + " " + p.T("limit_total") + ".");
  p.add("</p>\n");
  p.add("<div class=\"zone\" id=\"zone\" tabindex=\"0\" role=\"button\" aria-label=\"" + p.T("choose") + "\"><div>" +
        p.T("drop_here") + "</div><div class=\"muted\">" + p.T("drop_or") + "</div></div>\n");
  // Kept out of sight; the script opens its file dialog when the zone is clicked or gets Enter or
  // Space.
  p.add("<input type=\"file\" id=\"pick\" multiple class=\"hidden\">\n");
  p.add("<div class=\"queue hidden\" id=\"queue\"><div class=\"bar\"><span>" + p.T("queue") +
        ": <span id=\"qn\">0</span></span> <button type=\"button\" class=\"sec\" id=\"clear\">" + p.T("clear") +
        "</button> <button type=\"button\" id=\"send\">" + p.T("send") + "</button></div><ul id=\"qlist\"></ul></div>\n");
  p.add("<p id=\"msg\"></p>\n<progress id=\"bar\" class=\"hidden\" value=\"0\" max=\"1\"></progress>\n");
  p.add("<h2>" + p.T("session_uploads") + "</h2>\n<p class=\"muted\" id=\"hcount\">0 " + p.T("files") + "</p>\n");
  p.add("<table><thead><tr><th>" + p.T("name") + "</th><th class=\"num\">" + p.T("size") + "</th><th>" + p.T("time") +
        "</th><th>" + p.T("status") + "</th></tr></thead><tbody id=\"hist\"></tbody></table>\n");
  p.add("<p class=\"muted\" id=\"noup\">" + p.T("no_uploads") + "</p>\n");
}

// The result page in plain HTML, with no script. A file with an empty error is listed by name
// alone; any other error adds its text after a dash.
void uploadedBody(Page& p, const UploadedData& d) {
  p.add("<h1>" + p.T("sent") + "</h1>\n<ul>\n");
  for (const UploadedFile& f : d.files) {
    p.add("<li>" + htmlText(f.name));
    if (!f.error.empty()) {
      std::string key = "e_" + f.error;
      // An error code without a text of its own falls back to the general failure text, as errText
      // does in the upload script.
      p.add(" &mdash; " + (p.t.contains(key) ? p.T(key) : p.T("e_failed")));
    }
    p.add("</li>\n");
  }
  p.add("</ul>\n<p><a class=\"btn\" href=\"" + p.base() + "\">" + p.T("back") + "</a></p>\n");
}

// The data the scripts read: the token, the texts they show, the limits.
std::string scriptData(const Page& p, std::string_view page, const PageData& data) {
  std::string d = "var D={token:" + scriptString(p.ctx.token);
  if (page == PageUpload) {
    d += ",T:{";
    bool first = true;
    for (std::string_view k : {"ok", "waiting", "uploading", "remove", "too_big", "none_selected", "files"}) {
      if (!first) d += ",";
      first = false;
      // The key is written without quotes, so every name in this list, and every error code below,
      // has to be a valid JavaScript property name.
      d += std::string(k) + ":" + scriptString(p.text(k));
    }
    d += "},E:{";
    first = true;
    for (std::string_view code : UploadErrorCodes) {
      if (!first) d += ",";
      first = false;
      d += std::string(code) + ":" + scriptString(p.text("e_" + std::string(code)));
    }
    d += "}";
    const auto* up = std::get_if<UploadData>(&data);
    // With other data in the variant the limit is 0, which the script takes as no limit and so
    // shows no size warning.
    d += ",maxFileMB:" + std::to_string(up ? up->maxFileMB : 0);
  }
  d += "};\n";
  return d;
}

}  // namespace

// Replaces the five characters that matter in markup, both quotes among them, so the result fits
// element text as well as quoted attribute values. Each input character is handled once; applying
// the function twice would escape the ampersands it has just made.
std::string htmlText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Keeps slashes, which are legal in a query, and encodes what would split it: "docs/a&b.txt"
// becomes "docs/a%26b.txt".
std::string queryValue(std::string_view s) { return percentEncode(s, true); }

// Encodes slashes too, so that the value stays one segment of the path: "a/b" becomes "a%2Fb".
std::string pathSegment(std::string_view s) { return percentEncode(s, false); }

// A JSON string with its quotes, which serves as a JavaScript literal. HTML escaping is asked of
// the JSON writer because the text lands inside a script element, where browsers do not decode the
// entities htmlText makes.
std::string scriptString(std::string_view s) { return json::Quote(s, json::Html::Escape); }

// Takes the first entry, in header order, that starts with "fr" or "en"; weights are cut off and
// not compared. "de, fr-CA;q=0.5, en" gives "fr". An empty header, or one with neither language,
// gives "en".
std::string pickLang(std::string_view header) {
  while (true) {
    // Without a comma find returns npos, and substr then takes all that is left, so the last entry
    // needs no case of its own.
    size_t comma = header.find(',');
    std::string_view el = header.substr(0, comma);
    el = el.substr(0, el.find(';'));
    while (!el.empty() && (el.front() == ' ' || el.front() == '\t')) el.remove_prefix(1);
    while (!el.empty() && (el.back() == ' ' || el.back() == '\t')) el.remove_suffix(1);
    std::string low = text::lowerASCII(el);
    if (low.starts_with("fr")) return "fr";
    if (low.starts_with("en")) return "en";
    if (comma == std::string_view::npos) return "en";
    // Drops the entry and its comma, so the header shrinks on each round and the loop must end.
    header.remove_prefix(comma + 1);
  }
}

std::string pickLang(const http::Request& r) { return pickLang(r.header("Accept-Language")); }

// Uses steps of 1024 and one decimal: 1023 gives "1023 B", 1536 gives "1.5 KiB".
std::string humanSize(uint64_t n) {
  if (n < 1024) return std::to_string(n) + " B";
  static constexpr char units[] = "KMGTPE";
  double v = static_cast<double>(n);
  // Starts one before the first unit, so the first division lands on K. Values below 1024 have
  // returned above, so the loop runs at least once and units is never indexed with -1.
  int i = -1;
  // The bound on i stops at E, the last unit, which is enough for the whole 64-bit range: the
  // largest value prints as "16.0 EiB".
  while (v >= 1024 && i < 5) {
    v /= 1024;
    ++i;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %ciB", v, units[i]);
  return buf;
}

// Returns plain text that the caller must escape. A page name not listed here gets the title for
// unavailable, matching the last branch in build. Every key used here must be in each text table,
// since the result of find is used directly.
std::string pageTitle(std::string_view page, std::string_view lang) {
  const TextTable& t = textsFor(lang);
  std::string_view key = "unavailable";
  if (page == PageTooMany) key = "toomany";
  else if (page == PageDownload) key = "shared_with_you";
  else if (page == PagePassword) key = "password";
  else if (page == PageUpload || page == PageUploaded) key = "upload_title";
  return t.find(key)->second;
}

namespace {

// Writes the page from top to bottom in one pass; with a sink, earlier parts may already be sent,
// so nothing can be changed afterwards.
void build(Page& p, std::string_view page, const PageContext& ctx, const PageData& data) {
  const bool wide = page == PageDownload || page == PageUpload;
  p.add("<!DOCTYPE html>\n<html lang=\"" + htmlText(ctx.lang) + "\">\n<head>\n<meta charset=\"utf-8\">\n");
  p.add("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n");
  p.add("<meta name=\"robots\" content=\"noindex,nofollow\">\n");
  p.add("<title>" + htmlText(pageTitle(page, ctx.lang)) + "</title>\n<style>");
  p.add(kStyle);
  p.add("</style>\n</head>\n<body>\n<main class=\"card");
  p.add(wide ? " wide\">\n" : "\">\n");
  // Stays empty for pages without a script, which then get no script element.
  std::string_view script;
  if (page == PageTooMany) {
    tooManyBody(p);
  } else if (page == PagePassword) {
    // If data holds another type than the page expects, get_if gives null and the body is made
    // from default values instead of throwing. The other branches do the same.
    const auto* d = std::get_if<PasswordData>(&data);
    passwordBody(p, d ? *d : PasswordData{});
  } else if (page == PageDownload) {
    const auto* d = std::get_if<DownloadData>(&data);
    downloadBody(p, d ? *d : DownloadData{});
    script = kDownloadScript;
  } else if (page == PageUpload) {
    const auto* d = std::get_if<UploadData>(&data);
    uploadBody(p, d ? *d : UploadData{});
    script = kUploadScript;
  } else if (page == PageUploaded) {
    const auto* d = std::get_if<UploadedData>(&data);
    uploadedBody(p, d ? *d : UploadedData{});
  } else {
    // Also reached by any page name that is not known above.
    unavailableBody(p);
  }
  p.add("</main>\n");
  if (!script.empty()) {
    // Comes after the main element, so the elements that the script looks up already exist when it
    // runs. For browsers to run it under a nonce-based Content-Security-Policy, the header must
    // carry the same nonce.
    p.add("<script nonce=\"" + htmlText(ctx.nonce) + "\">\n" + scriptData(p, page, data));
    p.add(script);
    p.add("\n</script>\n");
  }
  p.add("</body>\n</html>\n");
}

}  // namespace

// Leaves sink null, so add never drains and the whole page is still in out at the end.
std::string renderPage(std::string_view page, const PageContext& ctx, const PageData& data) {
  Page p{textsFor(ctx.lang), ctx, {}};
  build(p, page, ctx, data);
  // The move is spelled out because a member of a local object is not moved by itself on return;
  // without it the page would be copied.
  return std::move(p.out);
}

// Writes only the body and does not report a failed write to the caller.
void writePage(http::ResponseWriter& w, std::string_view page, const PageContext& ctx, const PageData& data) {
  Page p{textsFor(ctx.lang), ctx, {}};
  p.sink = &w;
  build(p, page, ctx, data);
  // Sends the rest, which is usually smaller than kPiece and so was not sent by add. A short page
  // goes out here in one piece.
  p.drain();
}

// Stores all names end to end in one buffer instead of one string per row. Adding "a" and then
// "bc" gives offsets 0 and 2 and a buffer of 5 bytes, end marks included.
void FolderRows::add(std::string_view name, bool dir, uint64_t bytes, int64_t modUnix) {
  // The offset is taken before the name is appended. It is an offset and not a pointer because the
  // buffer may move as it grows.
  rows_.push_back(Row{.bytes = bytes, .modUnix = modUnix, .at = names_.size(), .dir = dir});
  names_.append(name);
  names_.push_back('\0');
}

// Meant to be called once the last entry is added, as it first asks to release spare capacity.
// Only the rows are reordered; the names stay in place, so the stored offsets remain valid.
void FolderRows::sort() {
  names_.shrink_to_fit();
  rows_.shrink_to_fit();
  std::sort(rows_.begin(), rows_.end(), [this](const Row& a, const Row& b) {
    // Directories come before files; names decide only within the same kind.
    if (a.dir != b.dir) return a.dir;
    return nameOf(a) < nameOf(b);
  });
}

// Makes a full ItemRow, with its own strings, from a compact one. The index is not checked, so i
// must be below size(). With sub_ "docs" the entry "a.txt" gets the path "docs/a.txt"; with an
// empty sub_ it is just "a.txt", without a leading slash.
ItemRow FolderRows::row(size_t i) const {
  const Row& r = rows_[i];
  const std::string name(nameOf(r));
  return ItemRow{.name = name,
                 .dir = r.dir,
                 .size = humanSize(r.bytes),
                 .bytes = r.bytes,
                 .rel = sub_.empty() ? name : sub_ + "/" + name,
                 .mod = minuteUTC(r.modUnix),
                 .modUnix = r.modUnix};
}

// Takes seconds since 1970 and drops the seconds within the minute: 119 gives "1970-01-01 00:01".
std::string minuteUTC(int64_t unix) {
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  // The reentrant form fills the local tm, so threads that render at the same time do not share a
  // buffer as they would with gmtime.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

}  // namespace pelmora::gateway::sharepage
