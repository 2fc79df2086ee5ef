// The page of the tray test: it makes a tray icon with a menu, reports, and reports each click
// and pick the test makes on the desktop's side.

const q = window.quorvel;
const outcome = (promise) => promise.then((ok) => ({ok}), (err) => ({err: String(err)}));
const report = (step, body) => fetch("/report", {method: "POST", body: JSON.stringify({page: step, results: body})});
const heard = [];
q.listen("quorvel://tray", (payload) => heard.push({event: "tray", payload}));
q.listen("quorvel://menu", (payload) => heard.push({event: "menu", payload}));
const heardCount = (count) => new Promise((resolve, reject) => {
  const deadline = Date.now() + 20000;
  const look = () => {
    if (heard.length >= count) return resolve(heard.slice());
    if (Date.now() > deadline) return reject("not heard within 20 s");
    setTimeout(look, 20);
  };
  look();
});

(async () => {
  const results = {};
  try {
    const menu = await outcome(q.invoke("core:menu:new", {kind: "Menu", options: {items: [{id: "stop", text: "Stop"}]}}));
    results.made = await outcome(q.invoke("core:tray:new", {options: {
      id: "status", tooltip: "Idle", title: "Quorvel", menu: menu.ok && [menu.ok[0], "Menu"], menuOnLeftClick: false,
    }}));
    await report("made", results);
    if (!results.made.ok) return;
    const rid = results.made.ok[0];
    await fetch("/left-click?count=1");
    results.afterLeft = await outcome(heardCount(1));
    await fetch("/right-click?count=1");
    results.afterRight = await outcome(heardCount(3));
    results.tooltip = await outcome(q.invoke("core:tray:set_tooltip", {rid, tooltip: "Recording"}));
    // The desktop draws the menu itself and sends the click of its item.
    await fetch("/menu-event?count=1");
    results.afterMenuEvent = await outcome(heardCount(4));
    const items = await outcome(q.invoke("core:menu:items", {rid: menu.ok[0], kind: "Menu"}));
    results.renamed = await outcome(q.invoke("core:menu:set_text",
                                             {rid: items.ok && items.ok[0][0], kind: "MenuItem", text: "Stop_all"}));
    await report("changed", results);
    await fetch("/proceed");
    results.removed = await outcome(q.invoke("core:tray:remove_by_id", {id: "status"}));
    await report("removed", results);
  } catch (e) {
    results.failure = String(e);
    await report("failure", results);
  }
})();
