  // Game consoles the comparisons refer to, with the frame rate their games usually aim at.
  const VELQORA_CONSOLES = Object.freeze([
    Object.freeze({ id: "ps5", name: "PlayStation 5", fps: 60 }),
    Object.freeze({ id: "ps4", name: "PlayStation 4", fps: 30 }),
    Object.freeze({ id: "xsx", name: "Xbox Series X", fps: 60 }),
    Object.freeze({ id: "xss", name: "Xbox Series S", fps: 60 }),
    Object.freeze({ id: "xone", name: "Xbox One", fps: 30 }),
    Object.freeze({ id: "switch", name: "Nintendo Switch", fps: 30 }),
  ]);
