// kestrova-bridge's page script: stands in for the Kestrova plug-in in a browser without plug-ins.
// Every <embed> or <object> of the plug-in's type gets the plug-in's methods and properties,
// a canvas over its box showing the instance's picture, and an instance in the bridge. Calls are
// synchronous, as the camera pages expect; the plug-in's reports arrive on one WebSocket per
// instance and are handed to the page's PluginCallBack and PluginCallBackCGI in order.
(function () {
    "use strict";
    var MIME = "application/x-kestrova";
    var NAMES = /*KESTROVA_NAMES*/null;
    var HEADER = 32; // bytes before the pixels of a picture message

    var state = { instances: [], frames: 0, errors: [], events: [] };
    window.__kestrova = state;

    function isPluginElement(el) {
        return el && (el.tagName === "EMBED" || el.tagName === "OBJECT") &&
            String(el.getAttribute("type") || "").toLowerCase() === MIME;
    }

    function post(path, body) {
        var x = new XMLHttpRequest();
        x.open("POST", path, false);
        x.setRequestHeader("Content-Type", "application/json");
        x.send(JSON.stringify(body));
        if (x.status !== 200) throw new Error("kestrova-bridge: " + String(x.responseText).trim());
        var a = JSON.parse(x.responseText);
        if (!a.ok) throw new Error("kestrova-bridge: " + a.error);
        return a;
    }

    // Script values as the plug-in can take them: numbers, texts, booleans; the rest as null.
    function plain(v) {
        var t = typeof v;
        return t === "number" || t === "string" || t === "boolean" ? v : null;
    }

    function boxOf(el) {
        var r = el.getBoundingClientRect();
        var w = Math.round(r.width), h = Math.round(r.height);
        if (w < 2 || h < 2) {
            w = parseInt(el.getAttribute("width"), 10) || 640;
            h = parseInt(el.getAttribute("height"), 10) || 480;
        }
        return { width: w, height: h };
    }

    // The instance of an element, made on first need.
    function instanceOf(el) {
        if (el.__kestrova) return el.__kestrova;
        var attrs = [];
        for (var i = 0; i < el.attributes.length; i++) attrs.push([el.attributes[i].name, el.attributes[i].value]);
        var box = boxOf(el);
        var a = post("/__kestrova/new", { attrs: attrs, width: box.width, height: box.height });
        var inst = { id: a.id, element: el, width: box.width, height: box.height, frames: 0, lastSeq: 0,
                     reports: 0, latency: [], timing: [], fullScreen: false, videoFrames: 0 };
        el.__kestrova = inst;
        state.instances.push(inst);
        makeView(inst);
        connect(inst);
        return inst;
    }

    function call(el, op, name, args) {
        var inst = instanceOf(el);
        var a = post("/__kestrova/call", { id: inst.id, op: op, name: name, args: args.map(plain) });
        return a.value === null ? undefined : a.value;
    }

    // --- the picture -------------------------------------------------------------------------

    function makeView(inst) {
        var el = inst.element;
        var c = document.createElement("canvas");
        c.className = "kestrova-view";
        c.width = inst.width;
        c.height = inst.height;
        c.style.width = inst.width + "px";
        c.style.height = inst.height + "px";
        c.style.display = "inline-block";
        c.style.background = "#000";
        c.tabIndex = 0;
        // The view and, over it, what the plug-in shows besides the video (frame, dots, text).
        var box = document.createElement("span");
        box.className = "kestrova-box";
        box.style.cssText = "position:relative;display:inline-block;line-height:0";
        var over = document.createElement("canvas");
        over.className = "kestrova-overlay";
        over.width = inst.width;
        over.height = inst.height;
        over.style.cssText = "position:absolute;left:0;top:0;width:100%;height:100%;pointer-events:none";
        box.appendChild(c);
        box.appendChild(over);
        el.parentNode.insertBefore(box, el);
        el.style.display = "none";
        inst.canvas = c;
        inst.overlay = over;
        inst.draw = makeDrawer(c);
        hookMouse(inst);
    }

    // Whether WebGL runs on the processor (SwiftShader): the 2D context is then the cheaper way
    // to draw, for video frames above all.
    var softwareGL = (function () {
        try {
            var gl = document.createElement("canvas").getContext("webgl");
            if (!gl) return true;
            var info = gl.getExtension("WEBGL_debug_renderer_info");
            var name = String(gl.getParameter(info ? info.UNMASKED_RENDERER_WEBGL : gl.RENDERER));
            var lose = gl.getExtension("WEBGL_lose_context");
            if (lose) lose.loseContext();
            return /swiftshader|llvmpipe|software/i.test(name);
        } catch (e) {
            return true;
        }
    })();
    state.softwareGL = softwareGL;

    // WebGL on a graphics processor, else the 2D context.
    function makeDrawer(canvas) {
        var gl = null;
        if (!softwareGL)
            try { gl = canvas.getContext("webgl", { alpha: false, antialias: false, preserveDrawingBuffer: true }); } catch (e) { gl = null; }
        if (gl) {
            // z: the texture window drawn (left, right, top, bottom), top being the picture's first row.
            var vs = "attribute vec2 p; uniform vec4 z; varying vec2 t; void main() { vec2 u = vec2((p.x + 1.0) / 2.0, (1.0 - p.y) / 2.0); t = vec2(mix(z.x, z.y, u.x), mix(z.z, z.w, u.y)); gl_Position = vec4(p, 0.0, 1.0); }";
            var fs = "precision mediump float; varying vec2 t; uniform sampler2D s; void main() { gl_FragColor = texture2D(s, t); }";
            var prog = gl.createProgram();
            [[gl.VERTEX_SHADER, vs], [gl.FRAGMENT_SHADER, fs]].forEach(function (d) {
                var sh = gl.createShader(d[0]);
                gl.shaderSource(sh, d[1]);
                gl.compileShader(sh);
                gl.attachShader(prog, sh);
            });
            gl.linkProgram(prog);
            if (gl.getProgramParameter(prog, gl.LINK_STATUS)) {
                gl.useProgram(prog);
                var buf = gl.createBuffer();
                gl.bindBuffer(gl.ARRAY_BUFFER, buf);
                gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, 1, 1]), gl.STATIC_DRAW);
                var loc = gl.getAttribLocation(prog, "p");
                gl.enableVertexAttribArray(loc);
                gl.vertexAttribPointer(loc, 2, gl.FLOAT, false, 0, 0);
                var zoomAt = gl.getUniformLocation(prog, "z");
                var tex = gl.createTexture();
                gl.bindTexture(gl.TEXTURE_2D, tex);
                gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
                gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
                gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
                gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
                return {
                    kind: "webgl",
                    rgba: function (w, h, pixels) {
                        if (canvas.width !== w || canvas.height !== h) { canvas.width = w; canvas.height = h; }
                        gl.viewport(0, 0, w, h);
                        gl.uniform4f(zoomAt, 0, 1, 0, 1);
                        gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, w, h, 0, gl.RGBA, gl.UNSIGNED_BYTE, pixels);
                        gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
                    },
                    frame: function (f, z, w, h) {
                        if (canvas.width !== w || canvas.height !== h) { canvas.width = w; canvas.height = h; }
                        gl.viewport(0, 0, w, h);
                        gl.uniform4f(zoomAt, z[0], z[1], z[2], z[3]);
                        gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, f);
                        gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
                    }
                };
            }
        }
        var ctx = canvas.getContext("2d");
        return {
            kind: "2d",
            rgba: function (w, h, pixels) {
                if (canvas.width !== w || canvas.height !== h) { canvas.width = w; canvas.height = h; }
                ctx.putImageData(new ImageData(new Uint8ClampedArray(pixels.buffer, pixels.byteOffset, w * h * 4), w, h), 0, 0);
            },
            frame: function (f, z, w, h) {
                if (canvas.width !== w || canvas.height !== h) { canvas.width = w; canvas.height = h; }
                var fw = f.displayWidth, fh = f.displayHeight;
                ctx.drawImage(f, z[0] * fw, z[2] * fh, (z[1] - z[0]) * fw, (z[3] - z[2]) * fh, 0, 0, w, h);
            }
        };
    }

    function picture(inst, data) {
        var v = new DataView(data);
        if (v.getUint8(0) === 3) return video(inst, data, v);
        if (v.getUint8(0) === 4) return sound(inst, data, v);
        if (v.getUint8(0) === 6) return dialogPicture(inst, data, v);
        if (v.getUint8(0) === 7) return overlay(inst, data, v);
        var w = v.getUint32(4, true), h = v.getUint32(8, true), seq = v.getUint32(12, true);
        var made = v.getFloat64(16, true), sent = v.getFloat64(24, true);
        var got = Date.now();
        if (data.byteLength < HEADER + w * h * 4) return;
        inst.draw.rgba(w, h, new Uint8Array(data, HEADER, w * h * 4));
        if (inst.overlayShown) {
            inst.overlay.getContext("2d").clearRect(0, 0, inst.overlay.width, inst.overlay.height);
            inst.overlayShown = false;
        }
        send(inst, { t: "drawn", seq: seq });
        drawnAt(inst, made, sent, got);
    }

    function overlay(inst, data, v) {
        var w = v.getUint32(4, true), h = v.getUint32(8, true);
        if (data.byteLength < HEADER + w * h * 4 || w < 1 || h < 1) return;
        var o = inst.overlay;
        if (o.width !== w || o.height !== h) { o.width = w; o.height = h; }
        o.getContext("2d").putImageData(new ImageData(new Uint8ClampedArray(data, HEADER, w * h * 4), w, h), 0, 0);
        inst.overlayShown = true;
        inst.overlays = (inst.overlays || 0) + 1;
    }

    function drawnAt(inst, made, sent, got) {
        inst.frames++;
        state.frames++;
        var now = Date.now();
        inst.latency.push(now - made);
        inst.timing.push([sent - made, got - sent, now - got]);
        if (inst.latency.length > 1000) inst.latency.shift();
        if (inst.timing.length > 1000) inst.timing.shift();
    }

    // The camera's H.264 pictures, decoded by the browser (WebCodecs) and drawn with the plug-in's
    // zoom. A browser that cannot decode them gets the plug-in's own pictures instead.
    var VIDEO_HEADER = 48;
    function codecOf(bytes) {
        for (var i = 0; i + 7 < bytes.length; i++)
            if (bytes[i] === 0 && bytes[i + 1] === 0 && bytes[i + 2] === 1 && (bytes[i + 3] & 0x1F) === 7) {
                var hex = function (b) { return (b < 16 ? "0" : "") + b.toString(16).toUpperCase(); };
                return "avc1." + hex(bytes[i + 4]) + hex(bytes[i + 5]) + hex(bytes[i + 6]);
            }
        return null;
    }
    function noVideo(inst, why) {
        if (inst.videoFailed) return;
        inst.videoFailed = true;
        state.errors.push("video: " + why);
        send(inst, { t: "caps", video: false });
    }
    function video(inst, data, v) {
        if (inst.videoFailed) return;
        var key = (v.getUint8(1) & 1) === 1;
        var w = v.getUint32(4, true), h = v.getUint32(8, true), seq = v.getUint32(12, true);
        var made = v.getFloat64(16, true);
        var zoom = [v.getFloat32(32, true), v.getFloat32(36, true), v.getFloat32(40, true), v.getFloat32(44, true)];
        var bytes = new Uint8Array(data, VIDEO_HEADER);
        var got = Date.now(), gotPrecise = performance.timeOrigin + performance.now();
        if (typeof VideoDecoder === "undefined") return noVideo(inst, "no WebCodecs");
        var codec = key ? codecOf(bytes) : null;
        if (!inst.decoder || inst.decoder.state === "closed" || (codec && codec !== inst.codec)) {
            if (!codec) return send(inst, { t: "drawn", seq: seq, video: true });
            if (inst.decoder && inst.decoder.state !== "closed") inst.decoder.close();
            inst.codec = codec;
            inst.pending = [];
            inst.decoder = new VideoDecoder({
                output: function (f) {
                    var p = inst.pending.shift() || {};
                    try { inst.draw.frame(f, p.zoom || [0, 1, 0, 1], inst.canvas.width, inst.canvas.height); } finally { f.close(); }
                    inst.videoFrames = (inst.videoFrames || 0) + 1;
                    send(inst, { t: "drawn", seq: p.seq, video: true });
                    drawnAt(inst, p.made, p.made, p.got);
                    if (p.hash !== undefined) {
                        var rec = [p.hash, p.size, p.made, performance.timeOrigin + performance.now(), 0, p.gotPrecise];
                        (inst.drawLog = inst.drawLog || []).push(rec);
                        requestAnimationFrame(function () { rec[4] = performance.timeOrigin + performance.now(); });
                    }
                },
                error: function (e) { noVideo(inst, e.message); }
            });
            try {
                // Cameras send BT.601 studio range, as the plug-in draws it.
                inst.decoder.configure({ codec: codec, optimizeForLatency: true,
                    colorSpace: { primaries: "smpte170m", transfer: "smpte170m", matrix: "smpte170m", fullRange: false } });
            } catch (e) {
                return noVideo(inst, e.message);
            }
        }
        var entry = { seq: seq, made: made, got: got, zoom: zoom };
        if (window.__kestrovaMeasure) {
            // For latency measurements: which frame this is (FNV-1a of its bytes) and when.
            var hsh = 2166136261;
            for (var i = 0; i < bytes.length; i++) hsh = Math.imul(hsh ^ bytes[i], 16777619) >>> 0;
            entry.hash = hsh;
            entry.size = bytes.length;
            entry.gotPrecise = gotPrecise;
        }
        inst.pending.push(entry);
        try {
            inst.decoder.decode(new EncodedVideoChunk({ type: key ? "key" : "delta", timestamp: seq * 40000, data: bytes }));
        } catch (e) {
            noVideo(inst, e.message);
        }
    }

    // --- the plug-in's windows as dialogs of the page ---------------------------------------

    var dialogs = {};
    state.dialogs = dialogs;
    function openDialog(inst, id, title) {
        var box = document.createElement("div");
        box.className = "kestrova-dialog";
        box.style.cssText = "position:fixed;left:5%;top:5%;max-width:90%;max-height:90%;background:#ececec;" +
            "border:1px solid #888;box-shadow:0 4px 24px rgba(0,0,0,.4);z-index:2147483647;font:13px sans-serif;padding:6px";
        var bar = document.createElement("div");
        bar.textContent = title || "";
        bar.style.cssText = "font-weight:bold;margin-bottom:4px";
        var c = document.createElement("canvas");
        c.style.cssText = "display:block;max-width:100%;max-height:calc(90vh - 60px)";
        var buttons = document.createElement("div");
        buttons.style.cssText = "margin-top:4px;text-align:right";
        function button(label, msg) {
            var b = document.createElement("button");
            b.textContent = label;
            b.className = "kestrova-dialog-" + msg.t.replace("dialog-", "") + (msg.item ? "-save" : "");
            b.addEventListener("click", function () { send(inst, msg); });
            buttons.appendChild(b);
        }
        // The snapshot window's context menu offers its save; the file then comes as a download.
        button("Save\u2026", { t: "dialog-menu", id: id, item: "Save Other..." });
        button("Close", { t: "dialog-close", id: id });
        box.appendChild(bar);
        box.appendChild(c);
        box.appendChild(buttons);
        document.body.appendChild(box);
        dialogs[id] = { box: box, canvas: c, title: title };
    }
    function dialogPicture(inst, data, v) {
        var w = v.getUint32(4, true), h = v.getUint32(8, true), id = v.getUint32(12, true);
        var d = dialogs[id];
        if (!d || data.byteLength < HEADER + w * h * 4) return;
        d.canvas.width = w;
        d.canvas.height = h;
        d.canvas.getContext("2d").putImageData(new ImageData(new Uint8ClampedArray(data, HEADER, w * h * 4), w, h), 0, 0);
        d.shown = (d.shown || 0) + 1;
    }
    function closeDialog(id) {
        var d = dialogs[id];
        if (!d) return;
        d.box.remove();
        delete dialogs[id];
    }

    // --- sound ------------------------------------------------------------------------------

    // The camera's sound (16-bit, 8 kHz, mono) played with Web Audio, at most half a second behind.
    var audio = null;
    function audioContext() {
        if (!audio) {
            var AC = window.AudioContext || window.webkitAudioContext;
            if (!AC) return null;
            audio = new AC();
            audio.nextStart = 0;
        }
        if (audio.state === "suspended") audio.resume().catch(function () {});
        return audio;
    }
    function sound(inst, data, v) {
        var n = v.getUint32(4, true);
        if (data.byteLength < 8 + n || n < 2) return;
        var ctx = audioContext();
        if (!ctx) return;
        var pcm = new Int16Array(data.slice(8, 8 + (n & ~1)));
        var buf = ctx.createBuffer(1, pcm.length, 8000);
        var ch = buf.getChannelData(0);
        for (var i = 0; i < pcm.length; i++) ch[i] = pcm[i] / 32768;
        var src = ctx.createBufferSource();
        src.buffer = buf;
        src.connect(ctx.destination);
        var now = ctx.currentTime;
        if (ctx.nextStart < now || ctx.nextStart - now > 0.5) ctx.nextStart = now + 0.05;
        src.start(ctx.nextStart);
        ctx.nextStart += buf.duration;
        inst.soundBytes = (inst.soundBytes || 0) + n;
    }

    // The microphone for the plug-in's talk: 16-bit, 8 kHz, mono, sent as it is captured.
    function microphone(inst, on) {
        if (!on) {
            if (inst.mic) {
                inst.mic.stream.getTracks().forEach(function (t) { t.stop(); });
                inst.mic.node.disconnect();
                inst.mic.ctx.close().catch(function () {});
                inst.mic = null;
            }
            return;
        }
        if (inst.mic || !navigator.mediaDevices) return;
        inst.mic = { pending: true };
        navigator.mediaDevices.getUserMedia({ audio: { channelCount: 1, echoCancellation: true } }).then(function (stream) {
            if (!inst.mic) return stream.getTracks().forEach(function (t) { t.stop(); });
            var ctx = new AudioContext({ sampleRate: 8000 });
            var input = ctx.createMediaStreamSource(stream);
            var node = ctx.createScriptProcessor(1024, 1, 1);
            node.onaudioprocess = function (e) {
                var f = e.inputBuffer.getChannelData(0);
                var out = new Int16Array(f.length + 2);
                out[0] = 5; // the kind, then a padding word: the samples start at byte 4
                for (var i = 0; i < f.length; i++) out[i + 2] = Math.max(-32768, Math.min(32767, Math.round(f[i] * 32767)));
                if (inst.ws && inst.ws.readyState === 1 && inst.ws.bufferedAmount < 65536) inst.ws.send(out.buffer);
                inst.micBytes = (inst.micBytes || 0) + f.length * 2;
            };
            input.connect(node);
            node.connect(ctx.destination);
            inst.mic = { stream: stream, ctx: ctx, node: node };
        }).catch(function (e) {
            inst.mic = null;
            state.errors.push("microphone: " + e.message);
        });
    }

    // --- the instance's WebSocket ------------------------------------------------------------

    function connect(inst) {
        var ws = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/__kestrova/ws?id=" + inst.id);
        ws.binaryType = "arraybuffer";
        inst.ws = ws;
        ws.onmessage = function (e) {
            if (typeof e.data !== "string") return picture(inst, e.data);
            var m = JSON.parse(e.data);
            if (m.t === "cb") return report(inst, m.f, m.a);
            if (m.t === "fullscreen") return fullScreen(inst, m.on);
            if (m.t === "download") return download(m.url, m.name);
            if (m.t === "mic") return microphone(inst, m.on);
            if (m.t === "dialog") return openDialog(inst, m.id, m.title);
            if (m.t === "dialog-close") return closeDialog(m.id);
        };
        ws.onclose = function () { inst.closed = true; };
    }

    function send(inst, msg) {
        if (inst.ws && inst.ws.readyState === 1) inst.ws.send(JSON.stringify(msg));
    }

    function report(inst, name, args) {
        inst.reports++;
        var fn = window[name];
        if (typeof fn !== "function") return;
        try {
            fn.apply(window, args);
        } catch (e) {
            state.errors.push(String(e));
            setTimeout(function () { throw e; }, 0);
        }
    }

    function fullScreen(inst, on) {
        state.events.push("fullscreen " + inst.id + " " + on);
        inst.fullScreen = on;
        var c = inst.canvas;
        if (on) {
            if (document.fullscreenElement !== c && c.requestFullscreen)
                c.requestFullscreen().catch(function (e) { state.errors.push("full screen: " + e); });
        } else if (document.fullscreenElement === c) {
            document.exitFullscreen().catch(function () {});
        }
    }

    function download(url, name) {
        var a = document.createElement("a");
        a.href = url;
        a.download = name;
        document.body.appendChild(a);
        a.click();
        a.remove();
    }

    // --- the mouse ---------------------------------------------------------------------------

    function hookMouse(inst) {
        var c = inst.canvas;
        var pressed = -1;
        function at(e) {
            var r = c.getBoundingClientRect();
            return { x: (e.clientX - r.left) * c.width / Math.max(1, r.width), y: (e.clientY - r.top) * c.height / Math.max(1, r.height) };
        }
        function mouse(kind, e, extra) {
            var p = at(e);
            var m = { t: "mouse", kind: kind, x: p.x, y: p.y, clicks: Math.max(1, e.detail || 1), button: e.button || 0 };
            for (var k in extra) m[k] = extra[k];
            send(inst, m);
        }
        c.addEventListener("mousedown", function (e) {
            if (e.button !== 0 && e.button !== 2) return;
            pressed = e.button;
            c.focus();
            mouse("down", e);
            e.preventDefault();
        });
        window.addEventListener("mousemove", function (e) {
            if (pressed >= 0) mouse("drag", e, { button: pressed });
        });
        window.addEventListener("mouseup", function (e) {
            if (pressed < 0 || e.button !== pressed) return;
            pressed = -1;
            mouse("up", e);
        });
        c.addEventListener("wheel", function (e) {
            var dy = e.deltaMode === 1 ? e.deltaY * 33 : e.deltaMode === 2 ? e.deltaY * 100 : e.deltaY;
            mouse("wheel", e, { deltaY: dy });
            e.preventDefault();
        }, { passive: false });
        c.addEventListener("contextmenu", function (e) { e.preventDefault(); });
        document.addEventListener("fullscreenchange", function () {
            // Leaving the browser's full screen (Escape) leaves the plug-in's too.
            if (inst.fullScreen && document.fullscreenElement !== c) send(inst, { t: "leave-fullscreen" });
        });
    }

    // --- the plug-in's names on the elements -------------------------------------------------

    function define(proto) {
        NAMES.methods.forEach(function (name) {
            var own = Object.getOwnPropertyDescriptor(proto, name);
            Object.defineProperty(proto, name, {
                configurable: true,
                get: function () {
                    if (!isPluginElement(this)) return own ? (own.get ? own.get.call(this) : own.value) : undefined;
                    var el = this;
                    return function () { return call(el, "invoke", name, Array.prototype.slice.call(arguments)); };
                }
            });
        });
        NAMES.properties.forEach(function (name) {
            Object.defineProperty(proto, name, {
                configurable: true,
                get: function () { return isPluginElement(this) ? call(this, "get", name, []) : undefined; },
                set: function (v) { if (isPluginElement(this)) call(this, "set", name, [String(v)]); }
            });
        });
    }
    define(HTMLEmbedElement.prototype);
    define(HTMLObjectElement.prototype);

    // Elements get their instance (and their picture) as soon as they are in the page.
    function scan(root) {
        if (!root.querySelectorAll) return;
        var list = root.querySelectorAll("embed, object");
        for (var i = 0; i < list.length; i++)
            if (isPluginElement(list[i]) && !list[i].__kestrova) {
                try { instanceOf(list[i]); } catch (e) { state.errors.push(String(e)); }
            }
    }
    new MutationObserver(function (records) {
        records.forEach(function (r) {
            r.addedNodes.forEach(function (n) {
                if (isPluginElement(n)) { if (!n.__kestrova) try { instanceOf(n); } catch (e) { state.errors.push(String(e)); } }
                else if (n.nodeType === 1) scan(n);
            });
        });
    }).observe(document.documentElement, { childList: true, subtree: true });
    document.addEventListener("DOMContentLoaded", function () { scan(document); });
    window.addEventListener("pagehide", function () {
        state.instances.forEach(function (inst) { microphone(inst, false); if (inst.ws) inst.ws.close(); });
    });
})();
