// The fixed vocabulary of Add Detail: 34 preset phrases in seven categories, in display order.
// An entry's id is its category id, "-" and its key; entries of one conflict group disagree
// when ticked together.
export interface DetailCategory {
  id: string;
  label: string;
}

export interface DetailEntry {
  id: string;
  category: string;
  group: string;
  label: string;
  phrase: string;
  description: string;
  common: boolean;
  conflictGroup: string | null;
}

export const DETAIL_CATEGORIES: readonly DetailCategory[] = [
  { id: "framing", label: "Framing & composition" },
  { id: "lighting", label: "Lighting" },
  { id: "focus", label: "Focus & perspective" },
  { id: "color", label: "Color" },
  { id: "mood", label: "Mood & atmosphere" },
  { id: "texture", label: "Material & texture" },
  { id: "style", label: "Style & medium" },
];

function d(category: string, key: string, group: string, label: string, phrase: string, description: string, common: boolean, conflictGroup: string | null): DetailEntry {
  return { id: `${category}-${key}`, category, group, label, phrase, description, common, conflictGroup };
}

export const DETAIL_VOCABULARY: readonly DetailEntry[] = [
  d("framing", "full", "Distance", "Full subject", "The entire subject is visible, with space around it.", "Shows the whole subject.", true, "distance"),
  d("framing", "close", "Distance", "Close-up", "A close-up fills the frame with the subject's face or main feature.", "Emphasizes a small part of the subject.", true, "distance"),
  d("framing", "wide", "Distance", "Wide scene", "A wide view shows the subject within its surroundings.", "Gives the setting more room.", true, "distance"),
  d("framing", "center", "Layout", "Centered", "The main subject is centered in the composition.", "Places attention in the middle.", true, null),
  d("framing", "space", "Layout", "Open space", "Generous empty space surrounds the subject.", "Creates a spacious composition.", false, null),
  d("framing", "symmetry", "Layout", "Symmetry", "The composition is balanced symmetrically.", "Balances shapes on either side.", false, null),
  d("lighting", "window", "Source", "Window light", "Window light illuminates the subject.", "Light enters through a window.", true, null),
  d("lighting", "candle", "Source", "Candlelight", "Warm candlelight illuminates the scene.", "Adds a warm local light source.", false, null),
  d("lighting", "neon", "Source", "Neon", "Colored neon light illuminates the scene.", "Adds colored artificial light.", false, null),
  d("lighting", "side", "Direction", "Side light", "Light falls across the subject from one side.", "Shows shape through light and shadow.", true, null),
  d("lighting", "overhead", "Direction", "Overhead light", "The main light falls from above the subject.", "Places the main source overhead.", false, null),
  d("lighting", "soft", "Softness", "Soft light", "Soft, diffused light creates gentle shadows.", "Softens shadow edges.", true, "main-light-softness"),
  d("lighting", "hard", "Softness", "Hard light", "Direct light creates sharply defined shadows.", "Produces crisp shadow edges.", false, "main-light-softness"),
  d("lighting", "golden", "Time", "Golden hour", "Low, warm sunlight bathes the scene.", "Suggests light near sunrise or sunset.", true, "time"),
  d("lighting", "blue", "Time", "Blue hour", "Cool twilight light fills the scene.", "Suggests light just before sunrise or after sunset.", false, "time"),
  d("lighting", "rim", "Effects", "Rim light", "A light behind the subject outlines its edges.", "Separates the subject from the background.", true, null),
  d("lighting", "silhouette", "Effects", "Silhouette", "The subject appears as a dark silhouette against a bright background.", "Emphasizes the outline over surface detail.", false, null),
  d("lighting", "rembrandt", "Portrait setups", "Rembrandt lighting", "Side lighting leaves a small triangle of light on the shadowed cheek.", "A portrait lighting pattern.", false, null),
  d("lighting", "split", "Portrait setups", "Split lighting", "One side of the face is lit while the other remains in shadow.", "A divided light-and-shadow portrait.", false, null),
  d("focus", "shallow", "Focus", "Blurred background", "The subject is sharp against a softly blurred background.", "Isolates the subject.", true, "focus"),
  d("focus", "deep", "Focus", "Sharp throughout", "Foreground and background remain in sharp focus.", "Keeps the surroundings legible.", true, "focus"),
  d("focus", "low", "Angle", "Low angle", "The viewpoint looks upward toward the subject.", "Views the subject from below.", true, "angle"),
  d("focus", "high", "Angle", "High angle", "The viewpoint looks down toward the subject.", "Views the subject from above.", false, "angle"),
  d("color", "warm", "Palette", "Warm palette", "Warm amber and earthy colors dominate the palette.", "Adds a warm color direction.", true, "palette"),
  d("color", "cool", "Palette", "Cool palette", "Cool blues and muted greens dominate the palette.", "Adds a cool color direction.", true, "palette"),
  d("color", "mono", "Palette", "Black and white", "The image uses black, white and shades of gray.", "Removes the color palette.", true, "palette"),
  d("mood", "quiet", "Mood", "Quiet", "The scene has a quiet, contemplative atmosphere.", "Suggests a calm mood.", true, null),
  d("mood", "dramatic", "Mood", "Dramatic", "Strong contrasts give the scene a dramatic atmosphere.", "Emphasizes visual tension.", true, null),
  d("texture", "weathered", "Surface", "Weathered surface", "The main surface shows wear, scratches and uneven texture.", "Adds visible signs of age.", true, null),
  d("texture", "reflective", "Surface", "Reflective surface", "The main surface reflects nearby light and colors.", "Adds visible reflections.", true, null),
  d("style", "watercolor", "Medium", "Watercolor", "Watercolor washes and translucent layers define the image.", "Adds a watercolor treatment.", true, "medium"),
  d("style", "pencil", "Medium", "Pencil drawing", "Pencil lines and shaded strokes define the image.", "Adds a drawn treatment.", true, "medium"),
  d("style", "oil", "Medium", "Oil painting", "Visible painted strokes give the image an oil-painting texture.", "Adds a painted surface.", true, "medium"),
  d("style", "photo", "Medium", "Photograph", "The image has the appearance of a photograph.", "Requests a photographic medium.", true, "medium"),
];
