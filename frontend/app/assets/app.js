// First screen: the program version and the sync state, with the offline switch.
(function () {
  const api = window.__VESSA__;
  const $ = (id) => document.getElementById(id);
  const statusLabels = { idle: "空闲", syncing: "同步中", synced: "已同步", error: "出错", offline: "离线" };

  function showError(error) {
    const box = $("error");
    box.hidden = false;
    box.textContent = typeof error === "string" ? error : String(error);
  }

  function showState(state) {
    $("sync-status").textContent = statusLabels[state.syncStatus] || state.syncStatus;
    $("sync-status").dataset.status = state.syncStatus;
    $("last-synced").textContent = state.lastSyncedAt || "—";
    $("air-gapped").checked = Boolean(state.airGapped);
  }

  async function load() {
    try {
      $("app-version").textContent = "v" + (await api.invoke("desktop_get_app_version", {}));
      showState(await api.invoke("desktop_load_shell_state", {}));
      document.body.dataset.ready = "true";
    } catch (error) {
      showError(error);
    }
  }

  async function forceSync(airGapped) {
    try {
      const result = await api.invoke("desktop_force_sync", { airGapped });
      $("sync-message").textContent = result.message;
      showState(await api.invoke("desktop_load_shell_state", {}));
    } catch (error) {
      showError(error);
    }
  }

  $("air-gapped").addEventListener("change", (event) => forceSync(event.target.checked));
  $("sync-now").addEventListener("click", () => forceSync($("air-gapped").checked));
  load();
})();
