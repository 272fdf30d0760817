// What Utilities needs of a screen built elsewhere: the Model Manager opened on its tools. Until
// the Model Manager takes this seam, its dialog is shown on the Tools tab.
export interface UtilitiesSeams {
  openToolManager(): void;
}

export const utilitiesSeams: UtilitiesSeams = {
  openToolManager: () => {
    const manager = document.getElementById("modelManager");
    if (manager) manager.hidden = false;
    document.querySelector<HTMLElement>("[data-model-manager-kind='tool']")?.click();
  },
};
