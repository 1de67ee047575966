// The spaces of the hub, where printed documents and files from watched folders are filed.
import { act, view } from "./core.js";
import { list, select, text } from "./elements.js";

// Asks the hub for the spaces once per visit while none are known.
export function ensureSpaces() {
  if (view.picture.spaces != null || view.spacesBusy || view.spacesAsked) return;
  view.spacesBusy = true;
  view.spacesAsked = true;
  act("/api/spaces", {}).finally(() => {
    view.spacesBusy = false;
  });
}

export function spaceSelect(values, id, label, hint) {
  const spaces = list(view.picture.spaces).filter((s) => s && typeof s === "object");
  if (!spaces.some((s) => s.id === values.spaceId)) values.spaceId = text(spaces[0]?.id);
  const options = spaces.map((s) => [text(s.id), text(s.name)]);
  return select(values, "spaceId", id, label, options, { hint });
}

export function chosenSpace(values) {
  const space = list(view.picture.spaces).find((s) => s?.id === values.spaceId);
  return { spaceId: text(values.spaceId), spaceName: text(space?.name) };
}
