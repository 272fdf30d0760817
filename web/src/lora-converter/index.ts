// The LoRA converter, put together once on top of the LoRA library (its context and its
// after-install refresh). The start-up wires it and hands its part of the LoRAs tab to the Model
// Manager.
import type { Frame } from "../frame";
import type { LoraLibraryScreen } from "../lora-library";
import type { LoraTab } from "../model-manager";
import { LoraConverter } from "./converter";

export function createLoraConverter(frame: Frame, library: LoraLibraryScreen) {
  const converter = new LoraConverter({ ctx: library.context, doc: document, afterInstall: (ids) => library.afterInstall(ids) });

  /** What the Model Manager asks of the converter above it. */
  const tab: Pick<LoraTab, "loraConversionRunning" | "loraConverterOpen" | "closeLoraConverter"> = {
    loraConversionRunning: () => converter.running(),
    loraConverterOpen: () => converter.isOpen(),
    closeLoraConverter: () => void converter.close(),
  };

  return {
    tab,
    wire(): void {
      converter.wire();
      frame.escapeOrder.register("loraConverter", { isOpen: () => converter.isOpen(), close: () => void converter.close() });
    },
  };
}
