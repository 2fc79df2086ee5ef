// The app's own page in the web session test: does what the test asks (GET /command, one at a
// time) and reports what it sees.
"use strict";

const q = window.quorvel;
const outcome = (promise) => promise.then((ok) => ({ok}), (err) => ({err: String(err)}));
const report = (body) => fetch("/report", {method: "POST", body: JSON.stringify(body)});

async function state(phase) {
  return {
    phase,
    location: location.href,
    bridge: typeof q,
    appName: q ? await outcome(q.invoke("core:app:name")) : null,
    cookie: document.cookie,
    stored: localStorage.getItem("token"),
  };
}

// One element over the whole window, so that the test's click lands on it: a link, a sandboxed
// frame holding one, or a button whose one click asks for `burst` new windows.
async function overlay(command) {
  document.querySelectorAll(".overlay").forEach((e) => e.remove());
  const cover = "position: fixed; inset: 0; width: 100%; height: 100%; display: block; border: 0; z-index: 10";
  if (command.burst) {
    const button = document.createElement("div");
    button.className = "overlay";
    button.style = cover + "; background: #efe";
    button.addEventListener("click", () => {
      // Links, as window.open never reaches the shell (WebKit asks it for no new view).
      for (let i = 0; i < command.burst; i++) {
        const link = document.createElement("a");
        link.href = command.href + "?n=" + i;
        link.target = "_blank";
        document.body.appendChild(link);
        link.click();
        link.remove();
      }
    });
    document.body.appendChild(button);
    return;
  }
  if (!command.sandbox) {
    const link = document.createElement("a");
    link.className = "overlay";
    link.href = command.href;
    link.target = "_blank";
    link.textContent = "a new window";
    link.style = cover + "; background: #eef";
    document.body.appendChild(link);
    return;
  }
  const frame = document.createElement("iframe");
  frame.className = "overlay";
  frame.setAttribute("sandbox", command.sandbox);
  frame.style = cover;
  frame.srcdoc = `<a href="${command.href}" target="_blank" style="${cover}; background: #fee">a new window</a>`;
  const loaded = new Promise((resolve) => frame.addEventListener("load", resolve, {once: true}));
  document.body.appendChild(frame);
  await loaded;
}

// New windows asked for by script alone, three ways.
function flood(href, count) {
  let opened = 0;
  for (let i = 0; i < count; i++) {
    const address = href + "?n=" + i;
    if (i % 3 === 0) {
      if (window.open(address, "_blank")) opened++;
    } else if (i % 3 === 1) {
      const link = document.createElement("a");
      link.href = address;
      link.target = "_blank";
      document.body.appendChild(link);
      link.click();
      link.remove();
    } else {
      const form = document.createElement("form");
      form.action = address;
      form.method = "get";
      form.target = "_blank";
      document.body.appendChild(form);
      form.submit();
      form.remove();
    }
  }
  return opened;
}

(async () => {
  await report(await state("loaded"));
  for (;;) {
    let command;
    try {
      command = await (await fetch("/command")).json();
    } catch (e) {
      continue;  // no command yet
    }
    if (command.do === "state") {
      await report(await state("state"));
    } else if (command.do === "remember") {
      document.cookie = "session=" + command.value + "; Max-Age=86400; path=/; SameSite=Lax";
      document.cookie = "transient=1; path=/";
      localStorage.setItem("token", "stored-" + command.value);
      await report(await state("remembered"));
    } else if (command.do === "overlay") {
      await overlay(command);
      await report({phase: "overlay"});
    } else if (command.do === "flood") {
      await report({phase: "flooded", opened: flood(command.href, command.count)});
    } else if (command.do === "try") {
      location.href = command.href;  // refused: the page stays and takes the next command
    } else if (command.do === "go") {
      location.href = command.href;
      return;
    } else if (command.do === "rest") {
      return;  // no request of this page is left waiting for a command
    }
  }
})();
