// The page of examples/electron/main.cjs: the game being played, where detection is, and after
// a failed start or a give-up the reason and a button to try again. It knows only the API of
// preload.cjs.

const gamedetect = window.gamedetect;
const element = (id) => document.getElementById(id);

function show({ state, current, pending, error }) {
  element("game").textContent = current
    ? `Playing ${current.displayName}`
    : pending
      ? `Checking whether ${pending.displayName} still runs`
      : "Nothing is being played";
  element("state").textContent = state;
  // "exited" after a give-up; "not started" when the agent could not be started at all.
  const stopped = (state === "exited" || state === "not started") && error !== null;
  element("problem").hidden = !stopped;
  element("problem").textContent = stopped ? `Detection stopped: ${error.message} (${error.code})` : "";
  element("retry").hidden = !stopped;
}

async function refresh() {
  show(await gamedetect.status());
}

element("retry").addEventListener("click", async () => {
  element("retry").disabled = true;
  try {
    show(await gamedetect.retry());
  } finally {
    element("retry").disabled = false;
  }
});
gamedetect.onUpdate(refresh);
refresh();
