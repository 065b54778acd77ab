// The organisation canvas: nodes with handles, the four edge types with their
// styles and live flashes, menus for nodes, edges and the empty canvas.
import { useEffect, useMemo, useState } from "react";
import {
  Background,
  Controls,
  Handle,
  MiniMap,
  Position,
  ReactFlow,
  ReactFlowProvider,
  useReactFlow,
  type Edge,
  type Node,
  type NodeProps,
} from "@xyflow/react";
import "@xyflow/react/dist/style.css";
import { Copy, Clipboard, Trash2, ArrowLeftRight, Plus } from "lucide-react";
import { t, valueText } from "../../i18n";
import { departmentColor, EdgeType, Organization, OrgNode, Point } from "./graph";
import { Flash } from "./live";
import { OrgEditor } from "./editor";
import { OrgAvatar } from "./avatars";

export const EDGE_STYLES: Record<EdgeType, { stroke: string; animated?: boolean; dash?: string }> = {
  hierarchy: { stroke: "var(--primary, #6366f1)" },
  collaborate: { stroke: "var(--ok, #16a34a)", animated: true },
  escalate: { stroke: "var(--danger, #dc2626)", dash: "6 4" },
  consult: { stroke: "#a78bfa", dash: "2 4" },
};

const STATUS_COLORS: Record<string, string> = {
  idle: "#94a3b8",
  busy: "#3b82f6",
  waiting: "#f59e0b",
  error: "#ef4444",
  offline: "#6b7280",
  frozen: "#0ea5e9",
};

type CardData = { node: OrgNode; runtime?: Record<string, unknown>; anomaly?: string };

function NodeCard({ data, selected }: NodeProps<Node<CardData>>) {
  const n = data.node;
  const rt = data.runtime;
  return (
    <div className={`org-node${selected ? " selected" : ""}`} style={{ borderTopColor: departmentColor(n.department) }} data-node-id={n.id}>
      <Handle type="target" position={Position.Top} />
      <div className="org-node-head">
        <OrgAvatar src={n.avatar} />
        <div className="org-node-title">
          <strong>{n.role_title || t("org.defaultTitle")}</strong>
          {n.department && <span className="org-dept" style={{ color: departmentColor(n.department) }}>{n.department}</span>}
        </div>
        <span className="org-dot" style={{ background: STATUS_COLORS[n.status] ?? "#94a3b8" }} title={valueText("org.status", n.status)} />
      </div>
      <div className="org-node-meta">
        {n.frozen_by && <span className="org-tag">{t("org.node.frozen")}</span>}
        {n.is_clone && <span className="org-tag">{t("org.node.clone")}</span>}
        {n.ephemeral && <span className="org-tag">{t("org.node.ephemeral")}</span>}
        {rt && typeof rt.idle_seconds === "number" && <span>{t("org.liveUi.idle", { secs: Math.round(rt.idle_seconds) })}</span>}
        {rt && typeof rt.pending_messages === "number" && rt.pending_messages > 0 && (
          <span>{t("org.liveUi.pending", { count: rt.pending_messages })}</span>
        )}
        {rt && typeof rt.plan_progress === "string" && <span>{rt.plan_progress}</span>}
      </div>
      {data.anomaly && <div className="org-anomaly">{data.anomaly}</div>}
      <Handle type="source" position={Position.Bottom} />
    </div>
  );
}

const NODE_TYPES = { card: NodeCard };

type Menu = { x: number; y: number; kind: "node" | "edge" | "pane"; id?: string; at?: Point } | null;

export interface CanvasProps {
  editor: OrgEditor;
  org: Organization;
  selectedId: string | null;
  locked: boolean;
  flashes: Map<string, Flash>;
  counters: Map<string, number>;
  perNode: Map<string, Record<string, unknown>>;
  anomalies: Map<string, string>;
  canPaste: boolean;
}

function CanvasInner(p: CanvasProps) {
  const flow = useReactFlow();
  const [menu, setMenu] = useState<Menu>(null);
  const build = (): Node<CardData>[] =>
    p.org.nodes.map((n) => ({
      id: n.id,
      type: "card",
      position: n.position,
      data: { node: n, runtime: p.perNode.get(n.id), anomaly: p.anomalies.get(n.id) },
      selected: n.id === p.selectedId,
      draggable: !p.locked,
    }));
  const [nodes, setNodes] = useState<Node<CardData>[]>(build);
  useEffect(() => setNodes(build()), [p.org, p.selectedId, p.locked, p.perNode, p.anomalies]);
  // Fit the view when another organisation opens or nodes come and go.
  const count = p.org.nodes.length;
  useEffect(() => {
    const h = setTimeout(() => void flow.fitView({ padding: 0.2, maxZoom: 1 }), 60);
    return () => clearTimeout(h);
  }, [p.org.id, count]);

  const edges: Edge[] = useMemo(
    () =>
      p.org.edges.map((e) => {
        const st = EDGE_STYLES[e.edge_type] ?? EDGE_STYLES.hierarchy;
        const fl = p.flashes.get(e.id);
        const count = p.counters.get(e.id);
        return {
          id: e.id,
          source: e.source,
          target: e.target,
          animated: !!st.animated || !!fl,
          selected: e.id === p.selectedId,
          label: [e.label, count ? `×${count}` : ""].filter(Boolean).join(" ") || undefined,
          className: fl ? "org-edge flashing" : "org-edge",
          style: { stroke: fl ? fl.color : st.stroke, strokeDasharray: st.dash, strokeWidth: fl ? 4 : 2 },
          data: { type: e.edge_type },
        };
      }),
    [p.org.edges, p.flashes, p.counters, p.selectedId],
  );

  const ed = p.editor;
  return (
    <div className="org-canvas" onClick={() => setMenu(null)}>
      <ReactFlow
        nodes={nodes}
        edges={edges}
        nodeTypes={NODE_TYPES}
        fitView
        nodesDraggable={!p.locked}
        onNodesChange={(changes) => setNodes((ns) => changes.applyTo(ns) as Node<CardData>[])}
        onNodeDragStop={(_, node) => {
          ed.moveNode(node.id, { x: node.position.x, y: node.position.y });
          ed.dragEnded();
        }}
        onNodeClick={(_, node) => ed.select({ kind: "node", id: node.id })}
        onEdgeClick={(_, edge) => ed.select({ kind: "edge", id: edge.id })}
        onPaneClick={() => ed.select(null)}
        onConnect={(c) => c.source && c.target && ed.connect(c.source, c.target)}
        onNodeContextMenu={(e, node) => {
          e.preventDefault();
          setMenu({ x: e.clientX, y: e.clientY, kind: "node", id: node.id });
        }}
        onEdgeContextMenu={(e, edge) => {
          e.preventDefault();
          setMenu({ x: e.clientX, y: e.clientY, kind: "edge", id: edge.id });
        }}
        onPaneContextMenu={(e) => {
          e.preventDefault();
          setMenu({ x: e.clientX, y: e.clientY, kind: "pane", at: flow.screenToFlowPosition({ x: e.clientX, y: e.clientY }) });
        }}
        deleteKeyCode={null}
      >
        <Background />
        <Controls />
        <MiniMap pannable zoomable />
      </ReactFlow>
      {menu && (
        <div className="ctx-menu org-menu" style={{ left: menu.x, top: menu.y }} role="menu" onClick={(e) => e.stopPropagation()}>
          {menu.kind === "node" && (
            <>
              <MenuItem icon={<Copy size={14} />} label={t("org.menu.copy")} run={() => ed.copyNode(menu.id!)} close={setMenu} />
              <MenuItem icon={<Trash2 size={14} />} label={t("org.menu.delete")} run={() => ed.deleteNode(menu.id!)} close={setMenu} />
            </>
          )}
          {menu.kind === "edge" && (
            <>
              <MenuItem icon={<ArrowLeftRight size={14} />} label={t("org.menu.reverse")} run={() => ed.reverse(menu.id!)} close={setMenu} />
              <MenuItem icon={<Trash2 size={14} />} label={t("org.menu.delete")} run={() => ed.deleteEdge(menu.id!)} close={setMenu} />
            </>
          )}
          {menu.kind === "pane" && (
            <>
              <MenuItem icon={<Plus size={14} />} label={t("org.menu.newNode")} run={() => ed.addNodeAt(menu.at!)} close={setMenu} />
              {p.canPaste && <MenuItem icon={<Clipboard size={14} />} label={t("org.menu.paste")} run={() => ed.paste()} close={setMenu} />}
            </>
          )}
        </div>
      )}
    </div>
  );
}

function MenuItem(props: { icon: React.ReactNode; label: string; run: () => void; close: (m: Menu) => void }) {
  return (
    <button
      type="button"
      role="menuitem"
      className="ctx-item"
      onClick={() => {
        props.close(null);
        props.run();
      }}
    >
      {props.icon}
      <span>{props.label}</span>
    </button>
  );
}

export default function OrgCanvas(p: CanvasProps) {
  return (
    <ReactFlowProvider>
      <CanvasInner {...p} />
    </ReactFlowProvider>
  );
}
