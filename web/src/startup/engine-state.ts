// What the page knows of the engine, shared by the screens: the model list, the runs document
// and the status the loops saw last.
import type { Runs } from "../media/runs";
import type { ModelList } from "../models/definition";

export const engineState = {
  /** The `status` of the last status document; "offline" after a failed poll; null at start. */
  lastStatus: null as string | null,
  /** The gallery's [name, stamp] pairs, as JSON text, last taken into account. */
  gallerySignature: "",
  /** The last runs document. */
  runs: null as Runs,
  /** Model id to definition, from the last model list. */
  models: {} as ModelList,
};
